# ctest: the shared library defines exactly the nine exported names and nothing else.
# cmake -DLIBRARY=path/libquorlix.so -DNM=nm -P check_exports.cmake
set(expected CreateInstance Quorlix_CloseDB Quorlix_Create Quorlix_Dispose Quorlix_GetDataSP
  Quorlix_IsOpenDB Quorlix_OpenDB Quorlix_Release Quorlix_SimilaritySearch)

if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(actual)
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME" (the address may be missing for absolute symbols)
  if(line MATCHES "([^ ]+)$")
    string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_1}")
    list(APPEND actual ${name})
  endif()
endforeach()
list(SORT actual)
list(SORT expected)
if(NOT actual STREQUAL expected)
  list(JOIN actual "\n  " shown)
  message(FATAL_ERROR "defined dynamic symbols of ${LIBRARY} differ from the nine exports:\n  ${shown}")
endif()
message(STATUS "exports OK: ${actual}")
