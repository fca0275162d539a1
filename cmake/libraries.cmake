# libacctcore and libtarvik-misc, and what `cmake --install` gives outside
# programs: the libraries, the headers, a pkg-config file and a CMake package.
#
# One copy of shared state per process: libtarvik-misc holds only the
# identity, session and utility families and calls the engine, the
# subordinate-ID database, the shadow file, the settings and the account
# databases by name; libacctcore.a provides them. A program links both, the
# shared library first.

# libacctcore: usable on its own for the shadow file (the consumer defines
# Prog and tarvik_logfd). Its copies of identity and utility functions are
# the same objects that libtarvik-misc carries.
add_library(libacctcore STATIC
  $<TARGET_OBJECTS:tarvik_shadowdb_obj>
  $<TARGET_OBJECTS:tarvik_hostdb_obj>
  $<TARGET_OBJECTS:tarvik_subid_obj>
  $<TARGET_OBJECTS:tarvik_engine_obj>
  $<TARGET_OBJECTS:tarvik_platform_obj>
  $<TARGET_OBJECTS:tarvik_android_pwd_acctcore_obj>
  $<TARGET_OBJECTS:tarvik_identity_shared_obj>
  $<TARGET_OBJECTS:tarvik_util_shared_obj>
  $<TARGET_OBJECTS:tarvik_session_shared_obj>
  $<TARGET_OBJECTS:tarvik_session_acctcore_obj>
)
set_target_properties(libacctcore PROPERTIES OUTPUT_NAME acctcore)
target_link_libraries(libacctcore PUBLIC tarvik_headers ${CMAKE_DL_LIBS} ${TARVIK_CRYPT_LIBRARY}
  PRIVATE tarvik_warnings)

# The exported names, one per line; the linker hides everything else and a
# test compares the library's dynamic symbols with this list.
set(TARVIK_MISC_SYMBOLS ${PROJECT_SOURCE_DIR}/cmake/libtarvik-misc.symbols)
file(STRINGS ${TARVIK_MISC_SYMBOLS} misc_symbols REGEX "^[A-Za-z_]")
list(JOIN misc_symbols ";\n    " misc_symbol_lines)
set(misc_version_script ${PROJECT_BINARY_DIR}/generated/libtarvik-misc.map)
file(GENERATE OUTPUT ${misc_version_script}
  CONTENT "{\n  global:\n    ${misc_symbol_lines};\n  local:\n    *;\n};\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARVIK_MISC_SYMBOLS})

add_library(tarvik-misc SHARED
  $<TARGET_OBJECTS:tarvik_identity_shared_obj>
  $<TARGET_OBJECTS:tarvik_identity_obj>
  $<TARGET_OBJECTS:tarvik_android_pwd_obj>
  $<TARGET_OBJECTS:tarvik_util_obj>
  $<TARGET_OBJECTS:tarvik_util_shared_obj>
  $<TARGET_OBJECTS:tarvik_session_shared_obj>
  $<TARGET_OBJECTS:tarvik_session_obj>
)
set_target_properties(tarvik-misc PROPERTIES
  OUTPUT_NAME tarvik-misc
  VERSION ${PROJECT_VERSION}
  SOVERSION 0
  LINK_DEPENDS ${misc_version_script})
target_link_options(tarvik-misc PRIVATE -Wl,--version-script=${misc_version_script})
# libacl and libattr: the shared library's own dependencies, which a
# program linking it needs only when linking statically (Libs.private).
target_link_libraries(tarvik-misc PUBLIC tarvik_headers PRIVATE tarvik_acl_attr)

# The library calls functions of libacctcore that glibc defines too: the
# shadow file's (getspnam, endspent, ...) and the gshadow reader's
# (endsgent). Linked against glibc, such a reference takes glibc's symbol
# version, and a versioned reference binds to glibc: the program's own
# libacctcore copy would never be linked in, and the host's files would be
# read. Clearing the version of every reference that libacctcore defines
# makes them bind to libacctcore's, as on the device, whose C library has
# none of these functions.
include(CheckSymbolExists)
check_symbol_exists(__GLIBC__ features.h TARVIK_GLIBC)
if(TARVIK_GLIBC)
  find_program(TARVIK_PATCHELF patchelf REQUIRED)
  add_dependencies(tarvik-misc libacctcore)
  add_custom_command(TARGET tarvik-misc POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DPATCHELF=${TARVIK_PATCHELF}
      -DLIBRARY=$<TARGET_FILE:tarvik-misc> -DARCHIVE=$<TARGET_FILE:libacctcore>
      -P ${PROJECT_SOURCE_DIR}/cmake/unversion_acctcore_refs.cmake
    VERBATIM)
endif()

install(TARGETS libacctcore ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tarvik-misc LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)

# pkg-config: relocatable through ${pcfiledir}. libacctcore, its crypt
# library and the C++ runtime go in Libs, not Libs.private: a C program
# linking the static archive needs them in every link.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() {}" TARVIK_CXX_LIBCXX)
set(cxx_library_flag "")
if(TARVIK_CXX_LIBCXX)
  set(cxx_library_flag LIBCXX)
endif()
include(cmake/consumer_links.cmake)
tarvik_consumer_links(${cxx_library_flag} ANDROID_STL "${ANDROID_STL}"
  CRYPT "${TARVIK_CRYPT_LIBRARY}" ACL "${TARVIK_ACL_LIBRARY}" ATTR "${TARVIK_ATTR_LIBRARY}"
  DL_LIBS ${CMAKE_DL_LIBS})
configure_file(cmake/tarvik-misc.pc.in ${PROJECT_BINARY_DIR}/generated/tarvik-misc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/tarvik-misc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(cmake/tarvikConfig.cmake.in ${PROJECT_BINARY_DIR}/generated/tarvikConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/tarvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/tarvikConfig.cmake
  ${PROJECT_BINARY_DIR}/generated/tarvikConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)

# The session environment and shell start; libacctcore's copy of ttytype
# is the same object.
target_sources(tarvik-misc PRIVATE $<TARGET_OBJECTS:tarvik_session_env_obj>
  $<TARGET_OBJECTS:tarvik_session_ttytype_obj>)
target_sources(libacctcore PRIVATE $<TARGET_OBJECTS:tarvik_session_ttytype_obj>)

# Login messages and prompts; libacctcore's copies of login_prompt and
# hushed are the same objects (hushed then finds libacctcore's own passwd
# adjustment, the library its own).
target_sources(tarvik-misc PRIVATE $<TARGET_OBJECTS:tarvik_session_prompt_obj>
  $<TARGET_OBJECTS:tarvik_session_hushed_obj> $<TARGET_OBJECTS:tarvik_session_messages_obj>)
target_sources(libacctcore PRIVATE $<TARGET_OBJECTS:tarvik_session_prompt_obj>
  $<TARGET_OBJECTS:tarvik_session_hushed_obj>)
