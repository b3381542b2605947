# Tests that build a program on the library the way another project does
# (cmake/package/run_test.cmake).
set(modes "")
if(HISTREFORM_INSTALL)
  list(APPEND modes installed)
endif()
list(APPEND modes subproject)
foreach(mode ${modes})
  add_test(NAME package_${mode}
    COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DBINARY_DIR=${PROJECT_BINARY_DIR} -DSCRATCH=${PROJECT_BINARY_DIR}/package-tests/${mode}
            -DGENERATOR=${CMAKE_GENERATOR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
            -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DSANITIZE=${HISTREFORM_SANITIZE} -P ${PROJECT_SOURCE_DIR}/cmake/package/run_test.cmake)
  set_tests_properties(package_${mode} PROPERTIES LABELS package)
endforeach()
