include(GoogleTest)

# add_unit_test(NAME SOURCES a.cc b.cc LIBS x y [LABELS l1 l2])
# Builds one GoogleTest executable and registers each of its tests with CTest. With
# HISTREFORM_BUILD_TESTS off (the tree taken in by another project) the target still exists, so
# settings made on it hold, but it is left out of the build and registers nothing. A
# parameterised test is registered under its name alone (NO_PRETTY_VALUES): GoogleTest's own
# text of the parameter can hold the bytes of pointers, which change from build to build.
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${props})
endfunction()
