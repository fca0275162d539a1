# Release archives: `cpack` in a build directory packs what `cmake --install`
# lays out (programs, libraries, headers, the pkg-config file, the CMake
# package, manual pages) into one .tar.gz per target architecture, under a
# single top directory that the user unpacks into any prefix on the device.
# The pkg-config file and the CMake package find their prefix from where
# they lie, so the archive works wherever it is unpacked.

# Android's tar reads gzip; the checksum file lets the device check a copy.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Account-management programs and libraries for Android devices")
# What the device needs is the code, not the debugging information of a
# RelWithDebInfo build; the strip tool is the target's (a cross build's own).
set(CPACK_STRIP_FILES ON)
# One archive with every install component (the manual pages are one).
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

# The target's processor, named as the device's `uname -m` does; a cross
# build names its target, never the machine it was built on.
set(tarvik_package_arch ${CMAKE_SYSTEM_PROCESSOR})
if(tarvik_package_arch MATCHES "^(arm64|ARM64|armv8.*)$")
  set(tarvik_package_arch aarch64)
elseif(tarvik_package_arch MATCHES "^(AMD64|amd64|x64)$")
  set(tarvik_package_arch x86_64)
endif()
set(CPACK_PACKAGE_FILE_NAME
  "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${tarvik_package_arch}")
# A build whose fixed paths point into a sandbox must not pass for a release.
if(NOT TARVIK_ROOT STREQUAL "")
  string(APPEND CPACK_PACKAGE_FILE_NAME "-sandbox")
endif()
unset(tarvik_package_arch)

include(CPack)
