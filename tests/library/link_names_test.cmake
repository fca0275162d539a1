# The libraries that the pkg-config file and the CMake package tell an
# outside program to link, for builds this machine cannot make: an NDK
# build with either of its C++ runtimes and the integrator's crypt library,
# a host build with libc++. Each case writes both files from the project's
# templates and reads the pkg-config file back with pkg-config.
#   cmake -DSOURCE_DIR=... -DWORK=... [-DREFUSE=<ANDROID_STL>] -P link_names_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/consumer_links.cmake)
set(PROJECT_VERSION 0.1.0)

if(DEFINED REFUSE)
  tarvik_consumer_links(LIBCXX ANDROID_STL ${REFUSE} CRYPT /s/lib/libcrypt.a
    ACL /s/lib/libacl.so ATTR /s/lib/libattr.so DL_LIBS dl)
  message(FATAL_ERROR "ANDROID_STL=${REFUSE} was accepted")
endif()

# name | arguments | pkg-config --static --libs, after -L | the package's link libraries
set(cases
  "ndk-static|LIBCXX ANDROID_STL c++_static CRYPT /sysroot/usr/lib/libcrypt.a ACL /sysroot/usr/lib/libacl.so ATTR /sysroot/usr/lib/libattr.so.1 DL_LIBS dl|-ltarvik-misc -lacctcore -lcrypt -lc++_static -lc++abi -lm -ldl -lacl -lattr|crypt c++_static c++abi m dl"
  "ndk-shared-libxcrypt|LIBCXX ANDROID_STL c++_shared CRYPT /opt/device/lib/libxcrypt.so.2.0.0 ACL /opt/device/lib/libacl.a ATTR /opt/device/lib/libattr.a DL_LIBS dl|-ltarvik-misc -lacctcore -lxcrypt -lc++_shared -lm -ldl -lacl -lattr|xcrypt c++_shared m dl"
  "host-libc++|LIBCXX CRYPT /usr/lib/libcrypt.so ACL /usr/lib/libacl.so ATTR /usr/lib/libattr.so DL_LIBS dl|-ltarvik-misc -lacctcore -lcrypt -lc++ -lm -ldl -lacl -lattr|crypt c++ m dl"
  "glibc-host|CRYPT /usr/lib/x86_64-linux-gnu/libcrypt.so ACL /usr/lib/x86_64-linux-gnu/libacl.so ATTR /usr/lib/x86_64-linux-gnu/libattr.so DL_LIBS dl|-ltarvik-misc -lacctcore -lcrypt -lstdc++ -lm -ldl -lacl -lattr|crypt stdc++ m dl")

find_program(PKG_CONFIG pkg-config REQUIRED)
set(failures "")
foreach(case IN LISTS cases)
  string(REGEX MATCHALL "[^|]+" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 arguments)
  list(GET fields 2 expected_libs)
  list(GET fields 3 expected_links)
  separate_arguments(arguments UNIX_COMMAND "${arguments}")
  string(REPLACE " " ";" expected_links "${expected_links}")

  tarvik_consumer_links(${arguments})
  set(dir ${WORK}/${name}/lib/pkgconfig)
  file(REMOVE_RECURSE ${WORK}/${name})
  configure_file(${SOURCE_DIR}/cmake/tarvik-misc.pc.in ${dir}/tarvik-misc.pc @ONLY)
  configure_file(${SOURCE_DIR}/cmake/tarvikConfig.cmake.in ${dir}/tarvikConfig.cmake @ONLY)

  set(ENV{PKG_CONFIG_PATH} ${dir})
  execute_process(COMMAND ${PKG_CONFIG} --static --libs tarvik-misc
    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  string(REGEX REPLACE "^-L[^ ]* " "" libs "${libs}")
  if(NOT result EQUAL 0 OR NOT libs STREQUAL expected_libs)
    string(APPEND failures "${name}: pkg-config gives '${libs}', expected '${expected_libs}'\n")
  endif()
  file(READ ${dir}/tarvikConfig.cmake package)
  if(NOT package MATCHES "INTERFACE_LINK_LIBRARIES \"([^\"]*)\"" OR
     NOT CMAKE_MATCH_1 STREQUAL "${expected_links}")
    string(APPEND failures
      "${name}: the package links '${CMAKE_MATCH_1}', expected '${expected_links}'\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
