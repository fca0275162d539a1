# Cross build for the device's architecture, 64-bit ARM (aarch64).
#
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.toolchain.cmake [-DTARVIK_ANDROID_NDK=<ndk>]
#
# TARVIK_ANDROID_NDK chooses the C library, and so which platform layer is
# built:
#  - unset (the default): Debian's aarch64 cross toolchain
#    (g++-aarch64-linux-gnu) and glibc, with the arm64 libraries installed
#    side by side with the host's (multiarch: libacl1-dev:arm64 and so on).
#    The platform layer stands in for Android as on the host, so the result
#    runs the whole suite on any aarch64 GNU/Linux, or here under qemu-user
#    (scripts/cross-test.sh).
#  - the path of an Android NDK: the NDK's own toolchain file for arm64-v8a
#    at TARVIK_ANDROID_PLATFORM (default android-24, the oldest level the
#    suite supports), against bionic; __ANDROID__ then selects the C
#    library's login records (account lookups are the suite's own on every
#    build). The device has no libacl,
#    libattr or libcrypt: they must be built for it and found through
#    CMAKE_FIND_ROOT_PATH, with nlohmann's JSON headers. Set TARVIK_ROOT
#    empty there (the default). No NDK can be had on the build machines:
#    scripts/android-check.sh takes this path with a stand-in NDK that
#    compiles against bionic's own headers (cmake/android-check.toolchain.cmake).
#
# TARVIK_CROSS_PREFIX names another GNU toolchain of the same target
# (default "aarch64-linux-gnu-"); its binutils (nm, readelf) are the ones
# the build uses on target binaries.

# Try-compile projects read this file again and see only these variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVIK_ANDROID_NDK TARVIK_ANDROID_PLATFORM
  TARVIK_CROSS_PREFIX)

set(TARVIK_ANDROID_NDK "${TARVIK_ANDROID_NDK}" CACHE PATH
  "Android NDK to build the device's (bionic) binaries with; empty: Debian's aarch64 glibc toolchain")

if(TARVIK_ANDROID_NDK)
  if(NOT EXISTS "${TARVIK_ANDROID_NDK}/build/cmake/android.toolchain.cmake")
    message(FATAL_ERROR "TARVIK_ANDROID_NDK=${TARVIK_ANDROID_NDK} holds no build/cmake/android.toolchain.cmake")
  endif()
  if(NOT TARVIK_ANDROID_PLATFORM)
    set(TARVIK_ANDROID_PLATFORM android-24)
  endif()
  set(ANDROID_ABI arm64-v8a)
  set(ANDROID_PLATFORM ${TARVIK_ANDROID_PLATFORM})
  # One C++ runtime per binary: libtarvik-misc exports only C names, so its
  # copy of the runtime never meets a caller's.
  set(ANDROID_STL c++_static)
  include("${TARVIK_ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  return()
endif()

if(NOT TARVIK_CROSS_PREFIX)
  set(TARVIK_CROSS_PREFIX aarch64-linux-gnu-)
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER ${TARVIK_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TARVIK_CROSS_PREFIX}g++)
# CMake finds the binutils by the compiler's prefix (CMAKE_NM, CMAKE_READELF
# and the rest are the cross ones).

# Multiarch: the arm64 libraries and their CMake packages sit beside the
# host's under /usr, in lib/aarch64-linux-gnu, which CMake searches for this
# compiler's architecture; headers are shared. Programs that the build runs
# (bison, patchelf) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
