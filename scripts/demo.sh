#!/usr/bin/env bash
# The main job: builds the suite with a sandbox root under build/ (nothing
# outside the checkout is touched), seeds a small demo database and runs a
# grant, list, owners and release round trip of the subordinate-ID
# programs, printing what each program shows, and subid-check on the file
# before and after a few faults are added to it. Then it installs the build
# into build/demo/install and builds a small C program against the
# installed libraries, as an outside account tool would be built, which
# prepares a new account on the same demo root. Exits non-zero when any
# step ends otherwise than the demo means it to (a few fail on purpose).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build/demo
root="$PWD/$dir/sandbox"
cmake -S . -B "$dir" -G Ninja -DTARVIK_ROOT="$root" -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF >/dev/null
# All of it: the installation below needs every installed target.
cmake --build "$dir" -j "$(nproc)" >/dev/null

# A fresh demo root: three accounts; system_alice and system_bob hold a
# uid and a gid range; settings for new accounts and a skeleton home.
bash examples/demo_root.sh "$root"

failed=()
# Runs one step, printed as LABEL, then its output and exit status; a
# status other than EXPECTED fails the demo.
step() {
  local expected=$1 label=$2 status=0
  shift 2
  echo "\$ $label"
  "$@" 2>&1 || status=$?
  echo "  (exit status $status)"
  [ "$status" -eq "$expected" ] || failed+=("$label (exit status $status, expected $expected)")
}
# A program of the build, printed by its plain name.
show() {
  local expected=$1 program=$2
  shift 2
  step "$expected" "$program${*:+ $*}" "$dir/bin/$program" "$@"
}
file() {
  echo "--- /system/etc/$1"
  cat "$root/system/etc/$1"
}

echo "Demo root: $root"
file subuid
show 0 subid-list system_alice
show 0 subid-grant system_carol
show 0 subid-grant system_alice
show 0 subid-grant -n system_alice 1000
show 0 subid-list system_alice
show 0 subid-owners 231100
show 0 subid-owners 100
show 0 subid-grant -g system_carol 4096
show 0 subid-list -g system_carol
file subuid
show 0 subid-release system_carol 231072 16
show 0 subid-list system_carol
show 0 subid-release system_carol 231088 65520
# Nothing left to list: status 1.
show 1 subid-list system_carol
file subuid
show 0 subid-check
# A copy with faults users meet: an overlap, an owner that is no account,
# a count of 0, a comment and a missing final newline.
broken="$dir/subuid.broken"
cp "$root/system/etc/subuid" "$broken"
printf 'dave:170000:1000\nsystem_carol:300000:0\n# spare\nsystem_bob:400000:10' >>"$broken"
# Its findings are the point: status 1.
show 1 subid-check "$broken"

# The libraries as an outside program uses them: installed under a prefix,
# found with pkg-config, and the shared one located at run time through the
# run path the program is linked with.
install="$PWD/$dir/install"
rm -rf "$install"
cmake --install "$dir" --prefix "$install" >/dev/null
export PKG_CONFIG_PATH="$install/lib/pkgconfig"
echo
echo "\$ cmake --install $dir --prefix $install"
echo "\$ export PKG_CONFIG_PATH=$install/lib/pkgconfig"
echo "\$ cc -o $dir/suite_demo examples/suite_demo.c \$(pkg-config --cflags --libs tarvik-misc) -Wl,-rpath,$install/lib"
# shellcheck disable=SC2046
cc -o "$dir/suite_demo" examples/suite_demo.c $(pkg-config --cflags --libs tarvik-misc) \
  -Wl,-rpath,"$install/lib"
# Run as root, the new home goes to the new UID; otherwise it stays the
# caller's (the program says so).
step 0 "$dir/suite_demo dave" "$dir/suite_demo" dave

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'demo.sh: a step failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
