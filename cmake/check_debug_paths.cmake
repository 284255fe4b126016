# ctest: the debug information of the shared library does not record where the dependency folder lies on the
# building machine (its sources are named as sqlcipher-4.6.1/...), so that builds in different places agree. A
# build without debug information passes as it is.
# cmake -DLIBRARY=path/libquorlix.so.X.Y.Z -DFOLDER=dependency/folder -DREADELF=readelf -P check_debug_paths.cmake
if(NOT READELF)
  set(READELF readelf)
endif()
# Absent sections are only reported on standard error.
execute_process(COMMAND ${READELF} -W -p .debug_str -p .debug_line_str -p .debug_line -p .debug_info ${LIBRARY}
  OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(FIND "${out}" "${FOLDER}" at)
if(NOT at EQUAL -1)
  string(SUBSTRING "${out}" ${at} 200 context)
  message(FATAL_ERROR "the debug information of ${LIBRARY} records ${FOLDER}:\n  ${context}")
endif()
message(STATUS "debug information without ${FOLDER}")
