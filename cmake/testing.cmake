include(GoogleTest)

# The throwaway PostgreSQL server of the tests that need one (label `server`): started by a
# setup test before the first of them and stopped by a cleanup test after the last, which CTest
# runs also when tests fail. Its state (address, password file) lives in the build directory, so
# each build has a server of its own.
set(HISTREFORM_TEST_SERVER_DIR ${PROJECT_BINARY_DIR}/test-server)
if(HISTREFORM_BUILD_TESTS)
  add_test(NAME test_server_start
           COMMAND ${PROJECT_SOURCE_DIR}/tools/test-server.sh start ${HISTREFORM_TEST_SERVER_DIR})
  add_test(NAME test_server_stop
           COMMAND ${PROJECT_SOURCE_DIR}/tools/test-server.sh stop ${HISTREFORM_TEST_SERVER_DIR})
  set_tests_properties(test_server_start PROPERTIES FIXTURES_SETUP test_server LABELS server
                       TIMEOUT 180)
  set_tests_properties(test_server_stop PROPERTIES FIXTURES_CLEANUP test_server LABELS server
                       TIMEOUT 120)
endif()

# The GoogleTest cases that need the server: a parameterised case whose parameter is named
# "server", or any case of a suite whose name holds "OnServer".
set(HISTREFORM_SERVER_CASES "*/server:*OnServer*")

# add_unit_test(NAME SOURCES a.cc b.cc LIBS x y [LABELS l1 l2])
# Builds one GoogleTest executable and registers each of its tests with CTest. With
# HISTREFORM_BUILD_TESTS off (the tree taken in by another project) the target still exists, so
# settings made on it hold, but it is left out of the build and registers nothing. A
# parameterised test is registered under its name alone (NO_PRETTY_VALUES): GoogleTest's own
# text of the parameter can hold the bytes of pointers, which change from build to build.
# The cases that need the server are registered apart: they carry the label `server`, require
# the test_server fixture and are told where its state is.
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT HISTREFORM_BUILD_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_FILTER "-${HISTREFORM_SERVER_CASES}" ${props})
  # The server cases' properties are set by a script of our own that CTest runs after the
  # discovered list is read: a LABELS list of more than one label does not survive being passed
  # through gtest_discover_tests' PROPERTIES.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_FILTER "${HISTREFORM_SERVER_CASES}" TEST_LIST ${name}_server_cases)
  set(server_labels server ${T_LABELS})
  # Cases that time a failover or a cut link run alone: the rest of the suite's load would
  # stretch the waits they measure.
  set(serial "")
  if("failover" IN_LIST T_LABELS OR "deadpeer" IN_LIST T_LABELS)
    set(serial "RUN_SERIAL TRUE")
  endif()
  set(properties_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_server_properties.cmake)
  file(WRITE ${properties_script} "if(${name}_server_cases)
  set_tests_properties(\${${name}_server_cases} PROPERTIES
    LABELS [==[${server_labels}]==] FIXTURES_REQUIRED test_server ${serial}
    ENVIRONMENT [==[HISTREFORM_TEST_SERVER_DIR=${HISTREFORM_TEST_SERVER_DIR}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_script})
endfunction()

# add_test_program(NAME sources...): a program that only tests run (a peer process). It lands in
# tests/ with the tests, and is left out of the build when the tests are.
function(add_test_program name)
  if(HISTREFORM_BUILD_TESTS)
    add_executable(${name} ${ARGN})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  endif()
endfunction()

# add_test_library(NAME sources...): a static library that only tests and benchmarks link; left out of
# the build unless something built needs it.
function(add_test_library name)
  if(HISTREFORM_BUILD_TESTS)
    add_library(${name} STATIC ${ARGN})
  else()
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARGN})
  endif()
endfunction()
