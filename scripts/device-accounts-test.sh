#!/usr/bin/env bash
# Asks the device's own C library and our account layer the same account
# questions in the same device-like roots, and fails on any difference that
# is not one of our layer's documented choices.
#
# The device's side: tests/device/account_probe.c linked statically against
# the real C library of the Android NDK in ../shared/ndk-r29 (headers from
# ../shared/bionic). Ours: the same program linked against the platform
# layer of an aarch64 build with the fixed system paths (no sandbox root),
# statically. Both run through chroot and binfmt_misc in each layout's root:
# /etc a link to system/etc, and the account files of the five partitions
# the device reads (system, vendor, odm, product, system_ext).
#
# Questions (tests/device/device_accounts.py): every ID from 0 to 120000
# and samples of other users' blocks up to 4294967295, as user and group;
# every name those were answered with, every fixed name for other users,
# the names of the layout's lines and wrong spellings, by name; and, once,
# the whole fixed table. Each difference is printed with its class, and a
# summary per layout.
#
# Needs root, for chroot and binfmt_misc (sudo otherwise). Skips (status 0)
# only where ../shared/ndk-r29 or ../shared/bionic is absent; anything else
# it cannot do fails with the reason. Usage: scripts/device-accounts-test.sh
# [build directory], default build-device (configured as the device
# release; only the platform layer is built). The roots and answers are left
# in DIR/device-accounts to look at after a run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-device}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
exec </dev/null
chroot=$(command -v chroot || echo /usr/sbin/chroot)

fail() {
  echo "device-accounts-test: $*" >&2
  exit 1
}

ndk=../shared/ndk-r29/aarch64
bionic=../shared/bionic/libc
for needed in "$ndk/libc.a" "$ndk/crtbegin_static.o" "$ndk/crtend_android.o" "$bionic/include/pwd.h"; do
  if [ ! -e "$needed" ]; then
    echo "device-accounts-test: skipped: $needed is absent (the device's C library and headers come from ../shared)"
    exit 0
  fi
done

. scripts/aarch64_support.sh

work=$(realpath -m "$dir")/device-accounts
python=$(command -v python3) || fail "python3 is not installed"

# --- the two programs -------------------------------------------------------

build_programs() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64.toolchain.cmake" \
    -DTARVIK_ROOT= -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF \
    -DTARVIK_WERROR=ON >"$work/configure.log" 2>&1 ||
    fail "configuring $dir failed: $(tail -20 "$work/configure.log")"
  cmake --build "$dir" --target tarvik_platform -j "$(nproc)" >"$work/build.log" 2>&1 ||
    fail "building the platform layer in $dir failed: $(tail -20 "$work/build.log")"
  grep -q '^#define TARVIK_ROOT ""$' "$dir/generated/tarvik/paths.h" ||
    fail "$dir was configured with a sandbox root: our side would not read the device's paths"

  local warnings=(-O2 -Wall -Wextra -Werror)
  # The cross GCC's libgcc.a stands in for compiler-rt's builtins; its
  # lse-init.o asks for glibc's __getauxval, which bionic calls getauxval.
  printf 'unsigned long getauxval(unsigned long);\nunsigned long __getauxval(unsigned long type) { return getauxval(type); }\n' \
    >"$work/getauxval.c"
  local target=(--target=aarch64-linux-android24)
  clang-14 "${target[@]}" "${warnings[@]}" -nostdinc \
    -isystem /usr/lib/llvm-14/lib/clang/14.0.6/include -isystem "$bionic/include" \
    -isystem "$bionic/kernel/uapi" -isystem "$bionic/kernel/android/uapi" \
    -isystem "$bionic/kernel/uapi/asm-arm64" \
    -c tests/device/account_probe.c -o "$work/device_probe.o" ||
    fail "the probe does not compile against the device's headers"
  clang-14 "${target[@]}" -c "$work/getauxval.c" -o "$work/getauxval.o"
  clang-14 "${target[@]}" -fuse-ld=lld -static -nostdlib -o "$work/device" \
    "$ndk/crtbegin_static.o" "$work/device_probe.o" "$work/getauxval.o" "$ndk/libc.a" \
    /usr/lib/gcc-cross/aarch64-linux-gnu/12/libgcc.a "$ndk/libc.a" "$ndk/crtend_android.o" ||
    fail "the probe does not link against the device's C library"

  aarch64-linux-gnu-gcc -std=c11 "${warnings[@]}" -DTARVIK_LAYER -I . \
    -c tests/device/account_probe.c -o "$work/ours_probe.o"
  aarch64-linux-gnu-g++ -std=c++20 "${warnings[@]}" -I . -I include -I "$dir/generated" \
    -c tests/device/fixed_table.cpp -o "$work/fixed_table.o"
  aarch64-linux-gnu-g++ -static -o "$work/ours" "$work/ours_probe.o" "$work/fixed_table.o" \
    "$dir/lib/libtarvik_platform.a" || fail "our side does not link statically"
  local program
  for program in device ours; do
    [ "$(machine_of "$work/$program")" = AArch64 ] || fail "$program is not an aarch64 program"
    if aarch64-linux-gnu-readelf -lW "$work/$program" | grep -q 'program interpreter'; then
      fail "$program is not statically linked"
    fi
  done
}

# --- one layout -------------------------------------------------------------

# make_root LAYOUT: a fresh root holding the two programs, /etc as a link to
# system/etc, and the layout's account files.
make_root() {
  root=$work/roots/$1
  $sudo rm -rf "$root"
  mkdir -p "$root/system/bin" "$root/system/etc"
  cp "$work/device" "$work/ours" "$root/system/bin/"
  ln -s system/etc "$root/etc"
  "$python" tests/device/device_accounts.py layout "$1" "$root"
}

# ask PROGRAM QUESTIONS ANSWERS: the device's C library logs each line it
# skips for want of a prefix to standard error, off the device; kept aside.
ask() {
  $sudo env -i PATH=/system/bin "$chroot" "$root" "/system/bin/$1" <"$2" >"$3" 2>"$3.err" ||
    fail "$1 failed in $root (status $?): $(tail -5 "$3.err")"
}

# Both sides at once: the machine's two cores.
ask_both() {
  local questions=$1 stem=$2 pid
  ask device "$questions" "$stem.device" &
  pid=$!
  ask ours "$questions" "$stem.ours" || { wait "$pid" || true; return 1; }
  wait "$pid"
}

failed_layouts=()

run_layout() {
  local layout=$1 out=$work/$1 extra=()
  # One layout suffices for the fixed table, which no file changes.
  [ "$layout" != no-files ] || extra=(--fixed)
  make_root "$layout"
  "$python" tests/device/device_accounts.py questions "$layout" "${extra[@]}" >"$out.ids"
  ask_both "$out.ids" "$out.ids"
  "$python" tests/device/device_accounts.py names "$out.ids.device" "$out.ids.ours" >"$out.names"
  ask_both "$out.names" "$out.names"
  cat "$out.ids.device" "$out.names.device" >"$out.device"
  cat "$out.ids.ours" "$out.names.ours" >"$out.ours"
  "$python" tests/device/device_accounts.py compare "$layout" "$out.device" "$out.ours" \
    "$out.report" || failed_layouts+=("$layout")
}

mkdir -p "$work"
ensure_binfmt
build_programs
echo "device-accounts-test: the device's C library ($ndk/libc.a) and our platform layer ($dir)"
for layout in $("$python" tests/device/device_accounts.py layouts); do
  start=$SECONDS
  run_layout "$layout"
  echo "device-accounts-test: layout $layout took $((SECONDS - start)) s"
done
if [ "${#failed_layouts[@]}" -gt 0 ]; then
  fail "differences of no documented reason in: ${failed_layouts[*]} (reports in $work)"
fi
echo "device-accounts-test: every difference is a documented choice"
