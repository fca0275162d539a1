# Fails when any of FILES defines a symbol whose name contains NAME.
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} --defined-only ${file}
    OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}")
  endif()
  string(FIND "${nm_output}" "${NAME}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${file} defines ${NAME}")
  endif()
endforeach()
message(STATUS "none of ${FILES} defines ${NAME}")
