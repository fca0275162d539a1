#!/usr/bin/env bash
# The device check where no Android NDK can be had: compiles every source
# of the six programs, libacctcore.a and libtarvik-misc.so (the generated
# date parser too) with clang for aarch64-linux-android24 against bionic's
# own headers and libc++'s, warnings as errors, then checks every symbol
# those objects leave undefined against bionic's symbol maps at API 24.
# Each failure is printed as FILE:LINE (or OBJECT): SYMBOL and the API
# level it needs; the exit status is 1 when there is one.
#
# Usage: scripts/android-check.sh [build directory], default build-android.
# TARVIK_BIONIC names bionic's headers and maps (default: shared/bionic
# beside the checkout); where the default is absent the check is skipped.
# Installs nothing: scripts/deps.sh brings clang, libc++'s headers and llvm.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-android}
api=24

. scripts/bionic_location.sh
locate_bionic android-check libc/libc.map.txt "bionic headers and maps"

# libc++ and its runtime libraries belong to the clang that compiles.
llvm_root=$(cd "$(clang -print-resource-dir)/../../.." && pwd)
libcxx_include=$llvm_root/include/c++/v1
if [ ! -f "$libcxx_include/__config" ]; then
  echo "android-check: no libc++ headers at $libcxx_include (scripts/deps.sh installs libc++-dev)" >&2
  exit 1
fi

# A stand-in NDK: cmake/android-check.toolchain.cmake where the NDK's
# toolchain file would be, and the NDK's version header, which libc++'s
# Android support reads. Beside it the integrator's libraries for the
# device, stood in for by the build machine's libacl, libattr, libxcrypt
# and JSON headers (headers, libraries to take the exported names from,
# the JSON library's CMake package).
stage=$PWD/$dir/stage
ndk=$stage/ndk device=$stage/device
mkdir -p "$ndk"/build/cmake "$ndk"/sysroot/usr/include/android "$device"/include/sys \
  "$device"/lib "$device"/share/cmake/nlohmann_json
# Rewritten only when changed: every object depends on these headers.
put() {
  if ! printf '%s\n' "${@:2}" | cmp -s - "$1"; then printf '%s\n' "${@:2}" > "$1"; fi
}
ln -sfn "$PWD/cmake/android-check.toolchain.cmake" "$ndk/build/cmake/android.toolchain.cmake"
put "$ndk/sysroot/usr/include/android/ndk-version.h" '#define __NDK_MAJOR__ 27'
# Debian's crypt.h was generated for glibc and leans on its __THROW;
# libxcrypt generates the same declarations without it for other C libraries.
put "$device/include/crypt.h" '#ifndef __THROW' '#define __THROW' '#endif' \
  '#include "/usr/include/crypt.h"'
ln -sfn /usr/include/acl "$device/include/acl"
ln -sfn /usr/include/attr "$device/include/attr"
ln -sfn /usr/include/nlohmann "$device/include/nlohmann"
ln -sfn /usr/include/sys/acl.h "$device/include/sys/acl.h"
ln -sf /usr/share/cmake/nlohmann_json/*.cmake "$device/share/cmake/nlohmann_json/"
for lib in acl attr crypt; do
  ln -sfn "$(realpath "$(cc -print-file-name=lib$lib.so)")" "$device/lib/lib$lib.so"
done

# Configured as the README's device build, with the stand-ins.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64.toolchain.cmake" \
  -DTARVIK_ANDROID_NDK="$ndk" -DTARVIK_ANDROID_PLATFORM=android-$api \
  -DCMAKE_FIND_ROOT_PATH="$device" \
  -DTARVIK_BIONIC="$bionic" -DTARVIK_LIBCXX_INCLUDE="$libcxx_include" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF \
  > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }

exec python3 scripts/android_check.py --build "$dir" --bionic "$bionic" --api $api \
  --runtime "$llvm_root/lib/libc++.so.1" "$llvm_root/lib/libc++abi.so.1" \
  "$llvm_root/lib/libunwind.so.1" \
  --outside "$device"/lib/*.so \
  --deliverables subid-list subid-owners subid-grant subid-release subid-check newacct \
  libacctcore tarvik-misc
