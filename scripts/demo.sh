#!/usr/bin/env bash
# The main job: builds the suite with a sandbox root under build/ (nothing
# outside the checkout is touched), seeds a small demo database and runs a
# grant, list, owners and release round trip of the subordinate-ID
# programs, printing what each program shows, and subid-check on the file
# before and after a few faults are added to it. Then it installs the build
# into build/demo/install and builds a small C program against the
# installed libraries, as an outside account tool would be built, which
# prepares a new account on the same demo root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build/demo
root="$PWD/$dir/sandbox"
cmake -S . -B "$dir" -G Ninja -DTARVIK_ROOT="$root" -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF >/dev/null
# All of it: the installation below needs every installed target.
cmake --build "$dir" -j "$(nproc)" >/dev/null

# A fresh demo root: three accounts; alice and bob hold a uid and a gid
# range; settings for new accounts and a skeleton home.
bash examples/demo_root.sh "$root"

show() {
  local program=$1
  shift
  echo "\$ $program $*"
  local status=0
  "$dir/bin/$program" "$@" 2>&1 || status=$?
  echo "  (exit status $status)"
}
file() {
  echo "--- /system/etc/$1"
  cat "$root/system/etc/$1"
}

echo "Demo root: $root"
file subuid
show subid-list alice
show subid-grant carol
show subid-grant alice
show subid-grant -n alice 1000
show subid-list alice
show subid-owners 231100
show subid-owners 100
show subid-grant -g carol 4096
show subid-list -g carol
file subuid
show subid-release carol 231072 16
show subid-list carol
show subid-release carol 231088 65520
show subid-list carol
file subuid
show subid-check
# A copy with faults users meet: an overlap, an owner that is no account,
# a count of 0, a comment and a missing final newline.
broken="$dir/subuid.broken"
cp "$root/system/etc/subuid" "$broken"
printf 'dave:170000:1000\ncarol:300000:0\n# spare\nbob:400000:10' >>"$broken"
show subid-check "$broken"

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
echo "\$ $dir/suite_demo dave"
status=0
"$dir/suite_demo" dave 2>&1 || status=$?
echo "  (exit status $status)"
