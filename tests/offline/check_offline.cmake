# ctest: building without the network, with every command run in a network namespace of its own (unshare -n).
#   CASE=refusals  With no generated copy, no tarball and no network the recipe stops with one line that names
#                  the tarball route; a tarball that is missing or is not the pinned one is refused, also when
#                  CMake's cache variable names it. Nothing is generated, and apt's own output stays out of view.
#   CASE=tarball   A configure from SQLCipher's orig.tar.gz under another name generates the engine byte for
#                  byte as the build's own. The tarball is the packager's (QUORLIX_SQLCIPHER_TARBALL), the one the
#                  recipe kept in the cache folder, or, failing both, one that the recipe's apt route downloads
#                  into this test's folder (kept there for the next run); without any, the test skips.
# cmake -DCASE=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DUNSHARE=... -DDEPS_DIR=... -DENGINE_DIR=...
#       [-DTARBALL=...] -P check_offline.cmake
cmake_minimum_required(VERSION 3.25)

set(recipe ${SOURCE_DIR}/third_party/fetch_sqlcipher.sh)
set(orig sqlcipher_4.6.1.orig.tar.gz)

if(NOT UNSHARE)
  message("offline: skipped, no unshare")
  return()
endif()
# As root a network namespace needs nothing more; other users map themselves to root in a user namespace.
set(isolate)
foreach(flags "-n" "-r;-n")
  execute_process(COMMAND ${UNSHARE} ${flags} true RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(isolate ${flags})
    break()
  endif()
endforeach()
if(NOT isolate)
  message("offline: skipped, unshare cannot take the network away here")
  return()
endif()

# Runs ARGN without the network; sets rc, out and err in the caller.
function(offline)
  execute_process(COMMAND ${UNSHARE} ${isolate} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE stdout
    ERROR_VARIABLE stderr)
  set(rc ${code} PARENT_SCOPE)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

# Configures the project (library only) without the network from the tarball; a macro, so rc, out and err land
# in the caller.
macro(configure_offline build deps tarball)
  offline(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DQUORLIX_DEPS_DIR=${deps}
          -DQUORLIX_SQLCIPHER_TARBALL=${tarball} -DQUORLIX_BUILD_TESTS=OFF -DQUORLIX_BUILD_BENCH=OFF
          -DQUORLIX_BUILD_EXAMPLES=OFF)
endmacro()

# Every line the recipe printed to standard output is its own.
function(expect_own_lines what text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  if(text STREQUAL "")
    return()
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^sqlcipher: ")
      message(FATAL_ERROR "${what}: a line that is not the recipe's reached the user: ${line}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR}/${CASE})
set(work ${WORK_DIR}/${CASE})
file(MAKE_DIRECTORY ${work})

if(CASE STREQUAL "refusals")
  set(junk ${work}/${orig})
  file(WRITE ${junk} "not a tarball\n")
  # name | tarball | what the one line says (after "sqlcipher: ")
  set(cases
    "nothing reachable||no source for SQLCipher 4\\.6\\.1: no generated copy in .*, QUORLIX_SQLCIPHER_TARBALL not set, and .*. set QUORLIX_SQLCIPHER_TARBALL to a local copy of sqlcipher_4\\.6\\.1\\.orig\\.tar\\.gz \\(SHA-256 d8f9"
    "missing tarball|${work}/absent.tgz|QUORLIX_SQLCIPHER_TARBALL names .*/absent\\.tgz, which is not a file$"
    "wrong tarball|${junk}|.*/sqlcipher_4\\.6\\.1\\.orig\\.tar\\.gz \\(QUORLIX_SQLCIPHER_TARBALL\\) is not sqlcipher_4\\.6\\.1\\.orig\\.tar\\.gz: its SHA-256 is not d8f9")
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" fields "${c}")
    list(GET fields 0 name)
    list(GET fields 1 tarball)
    list(GET fields 2 expected)
    string(MAKE_C_IDENTIFIER "${name}" id)
    set(deps ${work}/${id})
    offline(env QUORLIX_DEPS_DIR=${deps} QUORLIX_SQLCIPHER_TARBALL=${tarball} bash ${recipe})
    string(STRIP "${err}" line)
    if(rc EQUAL 0 OR line MATCHES "\n" OR NOT line MATCHES "^sqlcipher: ${expected}")
      message(FATAL_ERROR "${name}: expected a failure with one line like\n  ${expected}\ngot ${rc} and\n${err}")
    endif()
    expect_own_lines("${name}" "${out}")
    if(EXISTS ${deps}/sqlcipher-4.6.1)
      message(FATAL_ERROR "${name}: something was generated in ${deps}")
    endif()
    message(STATUS "${name}: ${line}")
  endforeach()

  # The cache variable takes the same route, and its one line becomes CMake's error.
  configure_offline(${work}/configure ${work}/cmake ${junk})
  if(rc EQUAL 0 OR NOT err MATCHES "CMake Error[^\n]*\n *sqlcipher: [^\n]*QUORLIX_SQLCIPHER_TARBALL\\) is not")
    message(FATAL_ERROR "configure with a wrong QUORLIX_SQLCIPHER_TARBALL: expected the recipe's line as the error, "
      "got ${rc} and\n${err}")
  endif()
  message(STATUS "offline: every refusal is one line")
  return()
endif()

if(NOT CASE STREQUAL "tarball")
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()

set(kept ${WORK_DIR}/online/${orig})
if(TARBALL AND EXISTS ${TARBALL})
  set(source ${TARBALL})
elseif(EXISTS ${DEPS_DIR}/${orig})
  set(source ${DEPS_DIR}/${orig})
elseif(EXISTS ${kept})
  set(source ${kept})
else()
  # The apt route, with the network, into a cache folder of this test's own; its tarball stays for later runs.
  file(REMOVE_RECURSE ${WORK_DIR}/online)
  execute_process(COMMAND env QUORLIX_DEPS_DIR=${WORK_DIR}/online bash ${recipe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${kept})
    string(STRIP "${err}" err)
    message("offline: skipped, no ${orig} at hand and none could be downloaded: ${err}")
    return()
  endif()
  expect_own_lines("apt route" "${out}")
  if(NOT out MATCHES "sqlcipher: downloading[^\n]*\nsqlcipher: generating")
    message(FATAL_ERROR "apt route: expected a line before the download and one before the generation:\n${out}")
  endif()
  set(source ${kept})
endif()

# Another name and place than the recipe's own.
set(tarball ${work}/engine-source.tgz)
file(CREATE_LINK ${source} ${tarball} COPY_ON_ERROR)
configure_offline(${work}/configure ${work}/deps ${tarball})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure from ${tarball} without the network failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "sqlcipher: generating")
  message(FATAL_ERROR "configure from ${tarball}: no line before the generation:\n${out}")
endif()
foreach(file sqlite3.c sqlite3.h LICENSE.md)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${work}/deps/sqlcipher-4.6.1/${file} ${ENGINE_DIR}/${file}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${file} generated offline from ${source} differs from ${ENGINE_DIR}/${file}")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
message(STATUS "offline: configured from ${source} without the network; the engine is the build's own")
