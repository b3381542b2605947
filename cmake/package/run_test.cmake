# A package test, run by CTest as cmake -P with:
#   MODE        installed: install the build tree into a scratch prefix, then build examples/
#               and the consumer project against the installed package;
#               subproject: build the consumer project taking in the source tree with
#               add_subdirectory.
#   SOURCE_DIR, BINARY_DIR   the tree and its build; SCRATCH   a directory of the test's own
#   GENERATOR, BUILD_TYPE, C_COMPILER, CXX_COMPILER, SANITIZE   as the tree was configured
# Either way the example program is built out of the tree's own build and run in a fresh
# directory.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/run)
set(configure_args -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(build project_dir build_dir)
  run(${CMAKE_COMMAND} -S ${project_dir} -B ${build_dir} ${configure_args} ${ARGN})
  run(${CMAKE_COMMAND} --build ${build_dir} --parallel 4)
endfunction()

if(MODE STREQUAL "installed")
  set(prefix ${SCRATCH}/prefix)
  run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})
  foreach(internal btrlib/internal btrlib/testing.h recmgr/engine/engine.h rmcall/testing platform)
    if(EXISTS ${prefix}/include/${internal})
      message(FATAL_ERROR "internal header installed: include/${internal}")
    endif()
  endforeach()
  build(${SOURCE_DIR}/examples ${SCRATCH}/example -DCMAKE_PREFIX_PATH=${prefix})
  build(${SOURCE_DIR}/cmake/package/consumer ${SCRATCH}/consumer -DCMAKE_PREFIX_PATH=${prefix})
  set(example ${SCRATCH}/example/keyed_file_example)
elseif(MODE STREQUAL "subproject")
  build(${SOURCE_DIR}/cmake/package/consumer ${SCRATCH}/consumer -DHISTREFORM_TREE=${SOURCE_DIR}
        -DHISTREFORM_WERROR=ON -DHISTREFORM_SANITIZE=${SANITIZE})
  set(example ${SCRATCH}/consumer/consumer_program)
else()
  message(FATAL_ERROR "MODE must be installed or subproject")
endif()

run(${example} WORKING_DIRECTORY ${SCRATCH}/run)
