# Clears the symbol version of each reference of LIBRARY (libtarvik-misc.so)
# to a function that ARCHIVE (libacctcore.a) defines, with PATCHELF; NM
# reads both. Run after every link of LIBRARY on glibc (cmake/libraries.cmake
# says why). With -DVERIFY=ON it changes nothing and fails if such a
# versioned reference is left.
cmake_minimum_required(VERSION 3.25)

# The names nm lists with one of the type letters in `types`.
function(names_of out types)
  execute_process(COMMAND ${NM} --format=posix ${ARGN}
    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN}: ${error}")
  endif()
  string(REGEX MATCHALL "(^|\n)[^ \n:]+ [${types}]" entries "${listing}")
  list(TRANSFORM entries REPLACE "^\n?([^ ]+) .$" "\\1")
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

names_of(references U -D --undefined-only ${LIBRARY})
# Functions only: the C++ library's templates that both instantiate are
# weak, and the C library's names are never libacctcore's data.
names_of(defined T --defined-only --extern-only ${ARCHIVE})
set(args "")
foreach(reference IN LISTS references)
  if(reference MATCHES "^([^@]+)@" AND CMAKE_MATCH_1 IN_LIST defined)
    list(APPEND args --clear-symbol-version ${CMAKE_MATCH_1})
  endif()
endforeach()
if(VERIFY)
  if(args)
    list(FILTER args EXCLUDE REGEX "^--")
    message(FATAL_ERROR "${LIBRARY} binds ${args} by a C library version, not to ${ARCHIVE}")
  endif()
  message(STATUS "${LIBRARY}: every reference to ${ARCHIVE} is unversioned")
elseif(args)
  execute_process(COMMAND ${PATCHELF} ${args} ${LIBRARY} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PATCHELF} ${args} ${LIBRARY} failed")
  endif()
endif()
