#!/usr/bin/env bash
# Installs the Debian packages the build needs; a no-op when all are present.
# Besides the host's own toolchain and libraries: Debian's aarch64 cross
# toolchain, the arm64 builds of the libraries the suite links (multiarch),
# and qemu-user-static with binfmt-support, which scripts/cross-test.sh uses
# to build for the device's architecture and run the suite there.
# man-db and groff-base render the manual pages for their test. libc++'s
# headers, llvm's object tools and python3 serve the check against
# Android's C library (scripts/android-check.sh). Android's table of fixed
# account IDs (android-platform-system-core-headers) is what the tests of
# the platform layer's Android rules are checked against.
# clang-14, lld-14 and the autotools (libltdl-dev brings a macro libxcrypt's
# configure needs) build the C++ runtime and libraries for the device's own
# C library (scripts/bionic-runtimes.sh).
set -euo pipefail
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
          libc++-dev llvm python3 android-platform-system-core-headers
          libacl1-dev libattr1-dev libcrypt-dev pkg-config binutils bison patchelf
          nlohmann-json3-dev
          acl attr btrfs-progs
          man-db groff-base
          libfuse3-dev fuse3
          g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
          libgtest-dev:arm64 libgmock-dev:arm64 libacl1-dev:arm64 libattr1-dev:arm64
          libcrypt-dev:arm64 libstdc++6:arm64 qemu-user-static binfmt-support
          clang-14 lld-14 llvm-14 autoconf automake libtool libltdl-dev make xz-utils)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The arm64 packages come from the same archive as the host's, once dpkg
# accepts the architecture.
updated=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update
  updated=true
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $updated || $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
