# A package test, run by CTest as cmake -P with:
#   MODE        installed: install the build tree into a scratch prefix, check what is there,
#               build examples/ and the consumer project against the installed CMake package
#               and the example against its pkg-config file, and run the installed programs;
#               subproject: build the consumer project taking in the source tree with
#               add_subdirectory, which builds the libraries only;
#               shared: build the tree again with shared libraries, install it, remove that
#               build, and run the installed programs and the example built on them;
#               deb: make the Debian package of the build (cpack -G DEB), unpack it into a
#               scratch root (dpkg -x) and run the programs from there.
#   SOURCE_DIR, BINARY_DIR   the tree and its build; SCRATCH   a directory of the test's own
#   GENERATOR, BUILD_TYPE, C_COMPILER, CXX_COMPILER, SANITIZE   as the tree was configured
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/run)
set(configure_args -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
set(run_programs ${SOURCE_DIR}/cmake/package/run_programs.sh)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Runs a command and leaves its standard output in `out`.
function(output_of out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(build project_dir build_dir)
  run(${CMAKE_COMMAND} -S ${project_dir} -B ${build_dir} ${configure_args} ${ARGN})
  run(${CMAKE_COMMAND} --build ${build_dir} --parallel 4)
endfunction()

# What a user finds under the installed prefix (or the unpacked package's usr/).
function(expect_user_files root)
  foreach(file bin/reform2 bin/reform3 bin/histtool bin/rmutil
               share/man/man1/reform2.1.gz share/man/man1/reform3.1.gz
               share/man/man1/histtool.1.gz share/man/man1/rmutil.1.gz
               share/bash-completion/completions/histtool share/bash-completion/completions/rmutil
               share/doc/histreform/README.md share/doc/histreform/docs/upgrade.md
               share/doc/histreform/docs/tools-json.md share/doc/histreform/docs/library.md
               share/doc/histreform/examples/keyed_file_example.cc
               share/doc/histreform/docs/file-description.md
               share/histreform/descriptions/history-layout1.desc
               share/histreform/descriptions/history-layout2.desc
               share/histreform/descriptions/history-layout3.desc
               include/reform/hist_layouts.h lib/pkgconfig/histreform.pc
               lib/cmake/histreform/histreformConfig.cmake)
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "not installed: ${file} (under ${root})")
    endif()
  endforeach()
endfunction()

if(MODE STREQUAL "installed")
  set(prefix ${SCRATCH}/prefix)
  run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})
  foreach(internal btrlib/internal btrlib/testing.h recmgr/engine/engine.h rmcall/testing platform)
    if(EXISTS ${prefix}/include/${internal})
      message(FATAL_ERROR "internal header installed: include/${internal}")
    endif()
  endforeach()
  expect_user_files(${prefix})
  build(${SOURCE_DIR}/examples ${SCRATCH}/example -DCMAKE_PREFIX_PATH=${prefix})
  build(${SOURCE_DIR}/cmake/package/consumer ${SCRATCH}/consumer -DCMAKE_PREFIX_PATH=${prefix})
  run(${SCRATCH}/example/keyed_file_example WORKING_DIRECTORY ${SCRATCH}/run)
  # The same program built by hand with the flags the pkg-config file gives.
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  output_of(flags pkg-config --cflags --libs histreform)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(SANITIZE)
    list(APPEND flags -fsanitize=address,undefined)
  endif()
  run(${CXX_COMPILER} -std=c++20 ${SOURCE_DIR}/examples/keyed_file_example.cc ${flags}
      -o ${SCRATCH}/example_by_pkg_config)
  file(REMOVE_RECURSE ${SCRATCH}/run)
  file(MAKE_DIRECTORY ${SCRATCH}/run)
  run(${SCRATCH}/example_by_pkg_config WORKING_DIRECTORY ${SCRATCH}/run)
  run(${run_programs} ${prefix}/bin ${SCRATCH}/programs)
elseif(MODE STREQUAL "subproject")
  build(${SOURCE_DIR}/cmake/package/consumer ${SCRATCH}/consumer -DHISTREFORM_TREE=${SOURCE_DIR}
        -DHISTREFORM_WERROR=ON -DHISTREFORM_SANITIZE=${SANITIZE})
  # Taken in, the tree builds its libraries and no program of its own.
  foreach(dir bin tests)
    file(GLOB built ${SCRATCH}/consumer/histreform/${dir}/*)
    if(built)
      message(FATAL_ERROR "the tree taken in built programs: ${built}")
    endif()
  endforeach()
  run(${SCRATCH}/consumer/consumer_program WORKING_DIRECTORY ${SCRATCH}/run)
elseif(MODE STREQUAL "shared")
  set(prefix ${SCRATCH}/prefix)
  build(${SOURCE_DIR} ${SCRATCH}/build -DBUILD_SHARED_LIBS=ON -DHISTREFORM_BUILD_TESTS=OFF
        -DHISTREFORM_WERROR=ON -DCMAKE_INSTALL_PREFIX=${prefix})
  run(${CMAKE_COMMAND} --install ${SCRATCH}/build)
  # Nothing of the build may be needed any more.
  file(REMOVE_RECURSE ${SCRATCH}/build)
  foreach(lib btrlib recmgr rmcall platform)
    set(library ${prefix}/lib/libhistreform_${lib}.so)
    output_of(dynamic readelf -d ${library}.1)
    if(NOT dynamic MATCHES "Library soname: \\[libhistreform_${lib}\\.so\\.1\\]")
      message(FATAL_ERROR "${library}.1 lacks the soname libhistreform_${lib}.so.1:\n${dynamic}")
    endif()
    if(NOT EXISTS ${library})
      message(FATAL_ERROR "no link ${library} for the linker")
    endif()
  endforeach()
  file(GLOB other_libraries ${prefix}/lib/*.so*)
  list(FILTER other_libraries EXCLUDE REGEX "/libhistreform_[a-z_]+\\.so")
  if(other_libraries)
    message(FATAL_ERROR "libraries installed that are not the package's: ${other_libraries}")
  endif()
  output_of(dynamic readelf -d ${prefix}/bin/histtool)
  if(NOT dynamic MATCHES "R(UN)?PATH.*\\[\\$ORIGIN/\\.\\./lib\\]")
    message(FATAL_ERROR "bin/histtool has no run path relative to itself:\n${dynamic}")
  endif()
  run(${run_programs} ${prefix}/bin ${SCRATCH}/programs)
  build(${SOURCE_DIR}/examples ${SCRATCH}/example -DCMAKE_PREFIX_PATH=${prefix})
  run(${SCRATCH}/example/keyed_file_example WORKING_DIRECTORY ${SCRATCH}/run)
elseif(MODE STREQUAL "deb")
  run(cpack -G DEB --config ${BINARY_DIR}/CPackConfig.cmake -B ${SCRATCH}/out)
  file(GLOB package ${SCRATCH}/out/histreform_*.deb)
  list(LENGTH package count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made ${count} packages: ${package}")
  endif()
  output_of(fields dpkg-deb --field ${package} Package Version Depends)
  message(STATUS "${fields}")
  if(NOT fields MATCHES "Package: histreform" OR NOT fields MATCHES "Depends: .*libpq")
    message(FATAL_ERROR "the package's fields are not as made:\n${fields}")
  endif()
  run(dpkg -x ${package} ${SCRATCH}/root)
  expect_user_files(${SCRATCH}/root/usr)
  # The copyright file, machine-readable: the format line first, then a Files stanza whose
  # licence has a stanza of its own.
  set(copyright ${SCRATCH}/root/usr/share/doc/histreform/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "the package has no usr/share/doc/histreform/copyright")
  endif()
  file(READ ${copyright} text)
  set(licence "")
  if(text MATCHES "\n\nFiles: \\*\nCopyright: [^\n]+\nLicense: ([a-z-]+)\n")
    set(licence ${CMAKE_MATCH_1})
  endif()
  if(NOT text MATCHES "^Format: https://[^\n]+/copyright-format/1\\.0/\n" OR NOT licence
     OR NOT text MATCHES "\n\nLicense: ${licence}\n [^\n]+")
    message(FATAL_ERROR "${copyright} is not in the machine-readable format:\n${text}")
  endif()
  run(${run_programs} ${SCRATCH}/root/usr/bin ${SCRATCH}/programs)
else()
  message(FATAL_ERROR "MODE must be installed, subproject, shared or deb")
endif()
