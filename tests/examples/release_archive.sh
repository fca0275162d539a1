#!/usr/bin/env bash
# Makes the build's release archive with cpack, checks what it holds, unpacks
# it into a fresh prefix and builds the suite demo against that prefix as an
# outside user would: with pkg-config alone, and with find_package(tarvik).
# Both programs run on a demo root of their own (through --prefix, so the
# build's sandbox is left alone) and must print the expected lines.
# A cross build passes its toolchain file last, for the find_package build;
# its programs run as the suite's do (binfmt_misc).
set -euo pipefail
build=$1 source=$2 cpack=$3 cc=$4 toolchain=${5:-}
here=$source/tests/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "release archive: $*" >&2
  exit 1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
archives=("$work"/packages/*.tar.gz)
if [ "${#archives[@]}" -ne 1 ] || [ ! -f "${archives[0]}" ]; then fail "cpack made no single .tar.gz"; fi
archive=${archives[0]}
top=$(basename "$archive" .tar.gz)
[[ $top =~ ^tarvik-[0-9]+\.[0-9]+\.[0-9]+-[A-Za-z]+-(x86_64|aarch64)(-sandbox)?$ ]] ||
  fail "unexpected archive name $top"

# Everything lies under the one top directory; bin/ and lib/ hold the
# programs and libraries that users get, and nothing the tests, benchmarks
# or fuzzers build.
tar -tzf "$archive" >"$work/listing"
if grep -v "^$top/" "$work/listing"; then fail "entries outside $top/"; fi
sed -e "s|^$top/||" -e '/\/$/d' "$work/listing" | grep -Ev '^(include/tarvik/[^/]+\.h|share/man/.+)$' |
  sort >"$work/files"
sort >"$work/wanted" <<'FILES'
bin/newacct
bin/subid-check
bin/subid-grant
bin/subid-list
bin/subid-owners
bin/subid-release
lib/cmake/tarvik/tarvikConfig.cmake
lib/cmake/tarvik/tarvikConfigVersion.cmake
lib/libacctcore.a
lib/libtarvik-misc.so
lib/libtarvik-misc.so.0
lib/libtarvik-misc.so.0.1.0
lib/pkgconfig/tarvik-misc.pc
FILES
diff -u "$work/wanted" "$work/files" || fail "bin/ and lib/ differ from the release set"
grep -qx "$top/include/tarvik/misc.h" "$work/listing" || fail "no include/tarvik/misc.h"
if [ -d "$source/man" ] && ! grep -q "^$top/share/man/man[1-8]/." "$work/listing"; then
  fail "no manual pages under share/man"
fi

prefix=$work/unpacked
mkdir "$prefix"
tar -xzf "$archive" -C "$prefix" --strip-components=1
# Relocatable: neither the build's nor the archive's own path is written in.
if grep -rl -e "$build" -e "$source" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"; then
  fail "the pkg-config file or CMake package names a build path"
fi

bash "$source/tests/support/build_outside.sh" "$prefix" "$source/examples/suite_demo.c" "$work" \
  "$cc" "$toolchain"

# Only root may hand the copied home over to the new UID.
if [ "$(id -u)" -eq 0 ]; then
  owner=6003:6003 ids="6003, -1, 6003" not_root=""
else
  owner="$(id -u):$(id -g)" ids="-1, -1, -1" not_root="^\\(not root: the copy stays $(id -u)'s\\)$"
fi
sed -e "s/@OWNER@/$owner/" -e "s/@IDS@/$ids/" -e "s/@NOT_ROOT@/$not_root/" \
  "$here/suite_demo.expected" | sed '/^$/d' >"$work/expected"

check_run() {
  local program=$1
  umask 022
  bash "$source/examples/demo_root.sh" "$work/root"
  "$program" --prefix "$work/root" dave >"$work/got" || fail "$program failed"
  local -a got patterns
  mapfile -t got <"$work/got"
  mapfile -t patterns <"$work/expected"
  local i
  for i in "${!patterns[@]}"; do
    [[ ${got[i]-} =~ ${patterns[i]} ]] || fail "$program line $((i + 1)): '${got[i]-}' does not match ${patterns[i]}"
  done
  [ "${#got[@]}" -eq "${#patterns[@]}" ] || fail "$program printed ${#got[@]} lines, expected ${#patterns[@]}"
}
LD_LIBRARY_PATH=$prefix/lib check_run "$work/with-pkg-config"
check_run "$work/with-find-package"
echo "$top: contents checked; the suite demo built with pkg-config and find_package ran"
