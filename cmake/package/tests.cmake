# Tests of what the tree gives other projects and packagers (cmake/package/run_test.cmake): a
# program built on the library the way another project builds it, the installed tree, shared
# libraries, the Debian package.
set(modes "")
if(HISTREFORM_INSTALL AND HISTREFORM_BUILD_PROGRAMS)
  list(APPEND modes installed)
  # What a packager ships is the plain build: the sanitizer build skips these two (one of them
  # builds the whole tree again).
  if(NOT HISTREFORM_SANITIZE)
    list(APPEND modes shared deb)
  endif()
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
# These build the tree again with four jobs: CTest counts them as four of its own.
foreach(mode shared subproject)
  if(TEST package_${mode})
    set_tests_properties(package_${mode} PROPERTIES PROCESSORS 4)
  endif()
endforeach()

# The manual pages and the bash completion, each against what its program's --help names.
if(HISTREFORM_INSTALL AND HISTREFORM_BUILD_PROGRAMS)  # the pages are built to be installed
  set(program_dir $<TARGET_FILE_DIR:histtool>)
  add_test(NAME package_man_pages COMMAND ${PROJECT_SOURCE_DIR}/cmake/package/man_pages_test.sh
           ${PROJECT_BINARY_DIR}/man ${program_dir})
  add_test(NAME package_completion COMMAND ${PROJECT_SOURCE_DIR}/cmake/package/completion_test.sh
           ${PROJECT_SOURCE_DIR}/tools/completion ${program_dir})
  set_tests_properties(package_man_pages package_completion PROPERTIES LABELS package)
endif()
