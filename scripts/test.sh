#!/usr/bin/env bash
# Installs what the build needs, then builds and runs the whole test suite
# twice: a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, each with its own sandbox root for the fixed system paths. A third,
# Release build without a sandbox root checks that an optimised build stays
# free of warnings and that a user's plain build skips (never fails) the
# tests that need the sandbox. Then the whole suite is built for the
# device's architecture, 64-bit ARM, and run there under qemu-user
# (scripts/cross-test.sh). Last, the device release is built and its
# statically linked programs are run as on a device, in a root without
# /etc, /lib or /usr (scripts/device-test.sh), and the account lookups are
# compared with the device's own C library's in device-like roots
# (scripts/device-accounts-test.sh). First of all, every source
# of the deliverables is compiled against Android's own C library at API 24
# and their symbols checked against it (scripts/android-check.sh), and the
# main job runs as the README gives it, in a scratch copy of the checkout,
# its output compared with the README's excerpts (scripts/demo-test.sh).
# Each stage prints the time it took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  echo "== stage $name: $((SECONDS - start)) s"
}

stage deps bash scripts/deps.sh
stage android-api24 bash scripts/android-check.sh build-android
stage demo bash scripts/demo-test.sh build-demo-test

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTARVIK_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

run_suite() {
  local dir=$1; shift
  configure_and_build "$dir" -DTARVIK_ROOT="$PWD/$dir/sandbox" "$@"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The normal build (g++) also compiles the benchmarks, so they cannot rot
# unseen; the sanitizer build uses clang, so both compilers are kept happy.
stage host run_suite build
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  stage sanitizers run_suite build-asan -DTARVIK_SANITIZE=ON -DTARVIK_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

release() {
  configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DTARVIK_ROOT= -DTARVIK_BENCH=OFF
  ctest --test-dir build-release --output-on-failure -j "$jobs"
}
stage release release
stage aarch64 bash scripts/cross-test.sh build-aarch64
stage device bash scripts/device-test.sh build-device
stage device-accounts bash scripts/device-accounts-test.sh build-device
echo "== all stages: $SECONDS s"
