# What a program outside the build links besides our two libraries, as the
# pkg-config file and the CMake package name it: the crypt library and the
# C++ runtime (libacctcore.a is C++ inside, and a C program's link brings
# no runtime of its own), libm and the loader's library; libacl and libattr
# only for a static link. Every name comes from what this build found or
# was set to use, so that a device build names the device's libraries.

# The name to link a library file by: /sysroot/lib/libxcrypt.so.2 -> xcrypt.
function(tarvik_link_name out library)
  get_filename_component(name "${library}" NAME)
  string(REGEX REPLACE "^lib" "" name "${name}")
  string(REGEX REPLACE "\\.(so|a)(\\.[0-9.]*)?$" "" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The C++ runtime's link names. An NDK build names its ANDROID_STL: the
# static libc++ with its ABI library, or the shared one. Elsewhere the
# compiler's own library: libc++ where its headers are in use, else
# libstdc++.
function(tarvik_cxx_runtime_names out)
  cmake_parse_arguments(R "LIBCXX" "ANDROID_STL" "" ${ARGN})
  if(R_ANDROID_STL STREQUAL "c++_static")
    set(names c++_static c++abi)
  elseif(R_ANDROID_STL STREQUAL "c++_shared")
    set(names c++_shared)
  elseif(R_ANDROID_STL)
    message(FATAL_ERROR "ANDROID_STL=${R_ANDROID_STL}: the suite needs the NDK's libc++ "
      "(c++_static or c++_shared)")
  elseif(R_LIBCXX)
    set(names c++)
  else()
    set(names stdc++)
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Sets, in the caller's scope, what the templates cmake/tarvik-misc.pc.in
# and cmake/tarvikConfig.cmake.in substitute: tarvik_pc_libs,
# tarvik_pc_libs_private and tarvik_cmake_link_libraries.
function(tarvik_consumer_links)
  cmake_parse_arguments(C "LIBCXX" "ANDROID_STL;CRYPT;ACL;ATTR" "DL_LIBS" ${ARGN})
  tarvik_link_name(crypt "${C_CRYPT}")
  tarvik_link_name(acl "${C_ACL}")
  tarvik_link_name(attr "${C_ATTR}")
  set(libcxx_flag "")
  if(C_LIBCXX)
    set(libcxx_flag LIBCXX)
  endif()
  tarvik_cxx_runtime_names(runtime ${libcxx_flag} ANDROID_STL "${C_ANDROID_STL}")
  set(links ${crypt} ${runtime} m ${C_DL_LIBS})
  list(TRANSFORM links PREPEND "-l" OUTPUT_VARIABLE flags)
  list(JOIN flags " " flags)
  set(tarvik_pc_libs "-ltarvik-misc -lacctcore ${flags}" PARENT_SCOPE)
  set(tarvik_pc_libs_private "-l${acl} -l${attr}" PARENT_SCOPE)
  set(tarvik_cmake_link_libraries "${links}" PARENT_SCOPE)
endfunction()
