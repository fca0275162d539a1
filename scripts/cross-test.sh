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

# The kernel runs aarch64 programs through qemu once the format is
# registered: the register file exists only where binfmt_misc is mounted.
register_qemu() {
  local binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  if ! grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null; then
    $sudo update-binfmts --enable qemu-aarch64
  fi
  if ! grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null; then
    echo "cross-test: qemu-aarch64 is not registered with binfmt_misc" >&2
    exit 1
  fi
}

register_qemu
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64.toolchain.cmake" \
  -DTARVIK_WERROR=ON -DTARVIK_BENCH=OFF -DTARVIK_ROOT="$PWD/$dir/sandbox"
cmake --build "$dir" -j "$jobs"

# A host binary here would make a green run prove nothing.
if ! aarch64-linux-gnu-readelf -h "$dir/bin/subid-grant" | grep -q 'Machine:.*AArch64'; then
  echo "cross-test: $dir/bin/subid-grant is not an aarch64 program" >&2
  exit 1
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"

# The archive must carry the target's binaries, whatever machine packed it.
archive=$(cpack --config "$dir/CPackConfig.cmake" -B "$dir/packages" |
  sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
case $archive in
  */tarvik-*-aarch64*.tar.gz) ;;
  *) echo "cross-test: cpack made '$archive', not an aarch64 archive" >&2; exit 1 ;;
esac
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$archive" -C "$unpacked" --strip-components=1
checked=0
for binary in "$unpacked"/bin/* "$unpacked"/lib/*.a "$unpacked"/lib/*.so.*.*; do
  # A static library prints one header per member object.
  machines=$(aarch64-linux-gnu-readelf -h "$binary" | sed -n 's/^ *Machine: *//p' | sort -u)
  if [ "$machines" != "AArch64" ]; then
    echo "cross-test: ${binary#"$unpacked"/} in $archive is for ${machines:-no machine}" >&2
    exit 1
  fi
  checked=$((checked + 1))
done
echo "cross-test: $archive holds $checked aarch64 programs and libraries"
