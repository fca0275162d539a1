#!/usr/bin/env bash
# Builds everything for the device's architecture, 64-bit ARM (programs,
# libacctcore.a, libtarvik-misc.so, tests and test modules), with Debian's
# aarch64 cross toolchain, and runs the whole suite there: qemu-user is
# registered with the kernel's binfmt_misc, so every aarch64 program runs
# as if native, the tests themselves and the programs they start alike.
#
# Installs nothing: scripts/deps.sh brings the toolchain, the arm64
# libraries and qemu-user-static. Registering qemu needs root (sudo
# otherwise). Usage: scripts/cross-test.sh [build directory], default
# build-aarch64; extra arguments after it go to ctest (-R Pattern, ...).
# Last, it packs the release archive (cpack) into DIR/packages and checks
# that every program and library in it is an aarch64 one.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-aarch64}
shift || true
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

fail() {
  echo "cross-test: $*" >&2
  exit 1
}
. scripts/aarch64_support.sh

enable_qemu_aarch64
grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null ||
  fail "qemu-aarch64 is not registered with binfmt_misc"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64.toolchain.cmake" \
  -DTARVIK_WERROR=ON -DTARVIK_BENCH=OFF -DTARVIK_ROOT="$PWD/$dir/sandbox"
cmake --build "$dir" -j "$jobs"

# A host binary here would make a green run prove nothing.
if ! aarch64-linux-gnu-readelf -h "$dir/bin/subid-grant" | grep -q 'Machine:.*AArch64'; then
  fail "$dir/bin/subid-grant is not an aarch64 program"
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"

# The archive must carry the target's binaries, whatever machine packed it.
archive=$(pack_archive "$dir")
case $archive in
  */tarvik-*-aarch64*.tar.gz) ;;
  *) fail "cpack made '$archive', not an aarch64 archive" ;;
esac
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$archive" -C "$unpacked" --strip-components=1
checked=0
for binary in "$unpacked"/bin/* "$unpacked"/lib/*.a "$unpacked"/lib/*.so.*.*; do
  # A static library prints one header per member object.
  machines=$(machine_of "$binary")
  if [ "$machines" != "AArch64" ]; then
    fail "${binary#"$unpacked"/} in $archive is for ${machines:-no machine}"
  fi
  checked=$((checked + 1))
done
echo "cross-test: $archive holds $checked aarch64 programs and libraries"
