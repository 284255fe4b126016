# ctest: building without the network, with every command run in a network namespace of its own (unshare -n).
#   CASE=refusals  With no generated copy, no tarball and no network the recipe stops with one line that names
#                  the tarball route; a tarball that is missing or is not the pinned one is refused, also when
#                  CMake's cache variable names it. Nothing is generated, and apt's own output stays out of view.
#   CASE=tarball   A configure from SQLCipher's orig.tar.gz under another name generates the engine byte for
#                  byte as the build's own.
#   CASE=folder    A packager's configure from the unpacked tarball (QUORLIX_SQLCIPHER_SOURCE_DIR), with a HOME
#                  that does not exist and no cache folder named: the cache goes into the build tree, HOME is not
#                  made, and the engine is the build's own. With that cache filled, a folder with one changed byte,
#                  a missing or an extra file, and a wrong tarball are each refused in one line that names the
#                  first file that differs, and nothing is generated; the folder as it was is accepted without
#                  generating again, and the tarball, another source, generates the engine again, to the same files.
# The tarball is the packager's (QUORLIX_SQLCIPHER_TARBALL), the one the recipe kept in the cache folder, or,
# failing both, one that the recipe's apt route downloads into this test's folder (kept there for the next
# run); without any, the tarball and folder cases skip.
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

# Runs ARGN without the network, and without the caller's choice of cache folder and engine source; sets rc,
# out and err in the caller.
function(offline)
  execute_process(COMMAND ${UNSHARE} ${isolate} env -u QUORLIX_DEPS_DIR -u QUORLIX_SQLCIPHER_TARBALL
    -u QUORLIX_SQLCIPHER_SOURCE_DIR ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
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
    "nothing reachable||no source for SQLCipher 4\\.6\\.1: no generated copy in .*, neither QUORLIX_SQLCIPHER_SOURCE_DIR nor QUORLIX_SQLCIPHER_TARBALL set, and .*. set QUORLIX_SQLCIPHER_TARBALL to a local copy of sqlcipher_4\\.6\\.1\\.orig\\.tar\\.gz \\(SHA-256 d8f9"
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

if(NOT CASE MATCHES "^(tarball|folder)$")
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()

set(kept ${WORK_DIR}/online/${orig})
if(TARBALL AND EXISTS ${TARBALL})
  set(source ${TARBALL})
elseif(EXISTS ${DEPS_DIR}/${orig})
  set(source ${DEPS_DIR}/${orig})
elseif(EXISTS ${kept})
  set(source ${kept})
elseif(CASE STREQUAL "folder")
  # The tarball case downloads one at the same time; this case takes it on the next run.
  message("offline: skipped, no ${orig} at hand to unpack")
  return()
else()
  # The apt route, with the network, into a cache folder of this test's own; its tarball stays for later runs.
  file(REMOVE_RECURSE ${WORK_DIR}/online)
  execute_process(COMMAND env -u QUORLIX_SQLCIPHER_TARBALL -u QUORLIX_SQLCIPHER_SOURCE_DIR
    QUORLIX_DEPS_DIR=${WORK_DIR}/online bash ${recipe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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

# The engine generated in folder `deps` is the build's own, byte for byte.
function(expect_engine deps what)
  foreach(file sqlite3.c sqlite3.h LICENSE.md)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${deps}/sqlcipher-4.6.1/${file} ${ENGINE_DIR}/${file}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${file} generated offline from ${what} differs from ${ENGINE_DIR}/${file}")
    endif()
  endforeach()
endfunction()

if(CASE STREQUAL "tarball")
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
  expect_engine(${work}/deps ${tarball})
  file(REMOVE_RECURSE ${work})
  message(STATUS "offline: configured from ${source} without the network; the engine is the build's own")
  return()
endif()

file(ARCHIVE_EXTRACT INPUT ${source} DESTINATION ${work}/unpacked)
set(folder ${work}/unpacked/sqlcipher-4.6.1)
set(build ${work}/configure)
set(deps ${build}/_deps)
set(home ${work}/home)

# Configures the library alone from the folder, or from what ARGN names, with HOME a folder that does not
# exist.
macro(configure_packager)
  offline(env HOME=${home} ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
          -DQUORLIX_SQLCIPHER_SOURCE_DIR=${folder} -DQUORLIX_SQLCIPHER_TARBALL= ${ARGN}
          -DQUORLIX_BUILD_TESTS=OFF -DQUORLIX_BUILD_BENCH=OFF -DQUORLIX_BUILD_EXAMPLES=OFF)
endmacro()

configure_packager()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure from ${folder} without the network failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "HOME is unset or not writable: the dependency cache is ${deps}, in the build tree\n"
   OR NOT out MATCHES "sqlcipher: generating")
  message(FATAL_ERROR "configure from ${folder}: expected the line on the cache in the build tree and the one "
    "before the generation:\n${out}")
endif()
if(EXISTS ${home})
  message(FATAL_ERROR "configure with HOME ${home}, which did not exist, made it")
endif()
expect_engine(${deps} ${folder})
message(STATUS "offline: configured from ${folder} without the network, the cache in ${deps}; the engine is the "
  "build's own")

# Each way the folder (or the source) may differ | what the recipe's one line ends with. The cache is filled:
# none of them may be hidden by it.
set(sqlcipher_c ${folder}/src/sqlcipher.c)
file(READ ${sqlcipher_c} original)
string(REPLACE "#define PBKDF2_ITER 256000" "#define PBKDF2_ITER 256001" changed "${original}")
file(WRITE ${work}/junk.tgz "not a tarball\n")
set(cases
  "one changed byte|its file src/sqlcipher\\.c differs"
  "a missing file|its file tool/mksqlite3c\\.tcl is missing"
  "an extra file|it has a file src/extra\\.c that sqlcipher_4\\.6\\.1\\.orig\\.tar\\.gz has not"
  "two differences|its file src/sqlcipher\\.c differs"
  "a wrong tarball|junk\\.tgz \\(QUORLIX_SQLCIPHER_TARBALL\\) is not sqlcipher_4\\.6\\.1\\.orig\\.tar\\.gz: [^\n]*")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  set(source_options)
  if(name MATCHES "changed|two")
    file(WRITE ${sqlcipher_c} "${changed}")
  endif()
  if(name STREQUAL "a missing file")
    file(RENAME ${folder}/tool/mksqlite3c.tcl ${work}/mksqlite3c.tcl)
  endif()
  if(name STREQUAL "an extra file")
    file(WRITE ${folder}/src/extra.c "int extra;\n")
  endif()
  if(name STREQUAL "two differences")
    file(WRITE ${folder}/tool/zz-extra.tcl "\n")
  endif()
  if(name STREQUAL "a wrong tarball")
    set(source_options -DQUORLIX_SQLCIPHER_SOURCE_DIR= -DQUORLIX_SQLCIPHER_TARBALL=${work}/junk.tgz)
  endif()
  configure_packager(${source_options})
  if(rc EQUAL 0 OR NOT err MATCHES "CMake Error[^\n]*\n *sqlcipher: [^\n]*${expected}\n" OR out MATCHES "generating")
    message(FATAL_ERROR "${name}: expected the configure to stop with one line ending like\n  ${expected}\n"
      "and to generate nothing; got ${rc} and\n${out}\n${err}")
  endif()
  string(REGEX MATCH "sqlcipher: [^\n]*" line "${err}")
  message(STATUS "${name}: ${line}")
  file(WRITE ${sqlcipher_c} "${original}")
  file(REMOVE ${folder}/src/extra.c ${folder}/tool/zz-extra.tcl)
  if(EXISTS ${work}/mksqlite3c.tcl)
    file(RENAME ${work}/mksqlite3c.tcl ${folder}/tool/mksqlite3c.tcl)
  endif()
endforeach()

# The folder as it was: checked, and the cache made from it is kept.
configure_packager()
if(NOT rc EQUAL 0 OR out MATCHES "generating")
  message(FATAL_ERROR "configure from ${folder} again: expected success without generating, got ${rc} and\n"
    "${out}\n${err}")
endif()
# The tarball is another source: the cache is made again, and its files are the same.
configure_packager(-DQUORLIX_SQLCIPHER_SOURCE_DIR= -DQUORLIX_SQLCIPHER_TARBALL=${source})
if(NOT rc EQUAL 0 OR NOT out MATCHES "sqlcipher: generated [^\n]* again: the same files as before")
  message(FATAL_ERROR "configure from ${source} after ${folder}: expected the cache to be made again with the "
    "same files, got ${rc} and\n${out}\n${err}")
endif()
expect_engine(${deps} ${source})
file(REMOVE_RECURSE ${work})
message(STATUS "offline: every difference refused with a filled cache; the tarball made the cache again, the same")
