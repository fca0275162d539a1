#!/usr/bin/env bash
# The main job: builds the four subordinate-ID programs with a sandbox root
# under build/ (nothing outside the checkout is touched), seeds a small demo
# database and runs a grant, list, owners and release round trip, printing
# what each program shows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build/demo
root="$PWD/$dir/sandbox"
cmake -S . -B "$dir" -G Ninja -DTARVIK_ROOT="$root" -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target subid-list subid-owners subid-grant subid-release >/dev/null

# A fresh demo root: three accounts; alice and bob hold a uid and a gid range.
rm -rf "$root"
mkdir -p "$root/system/etc"
printf 'subid: files\n' >"$root/system/etc/nsswitch.conf"
printf '%s\n' alice:x:5000:5000::/data/local:/system/bin/sh bob:x:5001:5001::/data/local:/system/bin/sh \
  carol:x:5002:5002::/data/local:/system/bin/sh \
  >"$root/system/etc/passwd"
printf 'alice:100000:65536\nbob:165536:65536\n' >"$root/system/etc/subuid"
printf 'alice:100000:65536\nbob:165536:65536\n' >"$root/system/etc/subgid"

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
