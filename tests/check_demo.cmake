# ctest: a demo host makes its library file and removes it, and refuses a file that exists, in one line on
# standard error, leaving the file as it was.
# cmake -DDEMO=path/to/demo -DWORK_DIR=scratch/folder -P check_demo.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${DEMO} ${WORK_DIR}/new.vtl RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB left ${WORK_DIR}/*)
if(NOT rc EQUAL 0 OR left)
  message(FATAL_ERROR "${DEMO} on a new file: expected success and nothing left, got ${rc}, left ${left}:\n${out}${err}")
endif()

set(kept ${WORK_DIR}/kept.vtl)
file(WRITE ${kept} "a file the demo did not make\n")
execute_process(COMMAND ${DEMO} ${kept} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${err}" line)
file(READ ${kept} content)
if(rc EQUAL 0 OR NOT out STREQUAL "" OR line MATCHES "\n" OR NOT line MATCHES "kept\\.vtl exists"
   OR NOT content STREQUAL "a file the demo did not make\n")
  message(FATAL_ERROR "${DEMO} on an existing file: expected a refusal in one line and the file intact, got ${rc}, "
    "standard output:\n${out}\nstandard error:\n${err}\nthe file:\n${content}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "${DEMO} made and removed its file, and refused an existing one: ${line}")
