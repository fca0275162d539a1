# Stands in for the NDK's build/cmake/android.toolchain.cmake where no NDK
# can be had. scripts/android-check.sh lays out a directory as the NDK's,
# with this file in that place and the NDK's version header in its
# sysroot, and passes it as TARVIK_ANDROID_NDK: cmake/aarch64.toolchain.cmake
# then includes this file as it would the NDK's, with the same ANDROID_ABI,
# ANDROID_PLATFORM and ANDROID_STL, and the integrator's libraries for the
# device are found through CMAKE_FIND_ROOT_PATH as in an NDK build.
#
# It compiles with clang for aarch64-linux-android<level> against bionic's
# own headers (TARVIK_BIONIC) and libc++'s (TARVIK_LIBCXX_INCLUDE). Nothing
# can be linked, for there is no bionic libc.so or start-up object here:
# only objects are built.

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVIK_BIONIC TARVIK_LIBCXX_INCLUDE)
get_filename_component(tarvik_ndk "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
foreach(dir TARVIK_BIONIC TARVIK_LIBCXX_INCLUDE)
  if(NOT IS_DIRECTORY "${${dir}}")
    message(FATAL_ERROR "${dir}='${${dir}}' is not a directory")
  endif()
endforeach()
if(NOT ANDROID_ABI STREQUAL "arm64-v8a")
  message(FATAL_ERROR "ANDROID_ABI=${ANDROID_ABI}: this stand-in knows only arm64-v8a")
endif()
if(NOT ANDROID_PLATFORM MATCHES "^android-([0-9]+)$")
  message(FATAL_ERROR "ANDROID_PLATFORM=${ANDROID_PLATFORM} is no android-<level>")
endif()
set(tarvik_target aarch64-linux-android${CMAKE_MATCH_1})
if(NOT ANDROID_STL MATCHES "^c\\+\\+_(static|shared)$")
  message(FATAL_ERROR "ANDROID_STL=${ANDROID_STL}: this stand-in has only libc++")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${tarvik_target})
set(CMAKE_CXX_COMPILER_TARGET ${tarvik_target})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE tarvik_clang_resource OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The NDK's search order: the C++ library, the compiler's own headers,
# the C library with the kernel's, then the NDK's extras. Nothing of the
# build machine's /usr/include may be seen.
set(tarvik_libc ${TARVIK_BIONIC}/libc)
set(tarvik_c_dirs ${tarvik_clang_resource}/include ${tarvik_libc}/include
  ${tarvik_libc}/kernel/uapi ${tarvik_libc}/kernel/android/uapi
  ${tarvik_libc}/kernel/uapi/asm-arm64 ${tarvik_ndk}/sysroot/usr/include)
set(tarvik_c_flags -nostdinc)
foreach(dir ${tarvik_c_dirs})
  list(APPEND tarvik_c_flags -isystem ${dir})
endforeach()
# A call to something newer than the API level is an error, whether the
# declaration is hidden (bionic's default), marked unavailable, or made a
# weak reference (__ANDROID_UNAVAILABLE_SYMBOLS_ARE_WEAK__).
list(APPEND tarvik_c_flags -Werror=availability -Werror=unguarded-availability
  -Werror=unguarded-availability-new -fno-color-diagnostics)
set(tarvik_cxx_flags -nostdinc++ -isystem ${TARVIK_LIBCXX_INCLUDE} ${tarvik_c_flags})
list(JOIN tarvik_c_flags " " tarvik_c_flags)
list(JOIN tarvik_cxx_flags " " tarvik_cxx_flags)
set(CMAKE_C_FLAGS_INIT "${tarvik_c_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tarvik_cxx_flags}")

# The outside libraries are found where the integrator put the device's
# builds, never on the build machine; bison is the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH ${tarvik_ndk}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
