# The library as other projects see it: the same target names whether they take the tree in with
# add_subdirectory or find the installed package, install rules and the exported package.

# The libraries a program links, and those that come with them, each before those it uses (the
# order of a static link). Only btrlib and recmgr (and the version header) are meant to be
# named; the others are there because the static libraries need them.
set(histreform_exported_libraries btrlib recmgr rmcall platform)
foreach(lib btrlib recmgr rmcall)
  add_library(histreform::${lib} ALIAS ${lib})
endforeach()
# Installed side by side with other libraries, they carry the project's name; built shared
# (-DBUILD_SHARED_LIBS=ON), each has a soname of the major version (libhistreform_btrlib.so.1)
# and finds the others in its own directory.
foreach(lib ${histreform_exported_libraries})
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME histreform_${lib} VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
endforeach()
# The programs a user runs, where the tree builds them. Installed, they find the shared
# libraries through a run path relative to their own directory, so the prefix can move.
set(histreform_programs reform2 reform3 histtool rmutil)
file(RELATIVE_PATH histreform_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${histreform_programs} PROPERTIES
                      INSTALL_RPATH "$ORIGIN/${histreform_bin_to_lib}")
set_target_properties(histreform_version PROPERTIES EXPORT_NAME version)
add_library(histreform::version ALIAS histreform_version)

# Code built with the sanitizers needs their run-time libraries in every program that links it,
# so a sanitizer build hands its consumers the link option (and nothing else).
if(HISTREFORM_SANITIZE)
  foreach(lib ${histreform_exported_libraries})
    target_link_options(${lib} INTERFACE -fsanitize=address,undefined)
  endforeach()
endif()

if(HISTREFORM_INSTALL)
  include(CMakePackageConfigHelpers)
  set(histreform_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/histreform)

  if(HISTREFORM_BUILD_PROGRAMS)
    install(TARGETS ${histreform_programs})
    include(cmake/package/user_files.cmake)
  endif()
  install(TARGETS ${histreform_exported_libraries} histreform_version EXPORT histreformTargets)

  # The public headers, and only they: the library's umbrella header with the shared block and
  # the error it declares, the call boundary (its operations, statuses and buffer layouts), the
  # record manager's public surface (making it resident, the offline check of a file, copying
  # a file between stores, and why a server stands in the way), and the history record layouts.
  install(FILES btrlib/btrlib.h btrlib/shared_state.h btrlib/runtime_error.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/btrlib)
  install(FILES rmcall/btrv.h rmcall/operations.h rmcall/status.h rmcall/definition_layout.h
                rmcall/little_endian.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rmcall)
  install(FILES recmgr/resident.h recmgr/check.h recmgr/copy_file.h recmgr/server_problems.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/recmgr)
  # The record manager's Status, which RemoveFile answers.
  install(FILES recmgr/format/status.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/recmgr/format)
  # The history record layouts, field by field (header only).
  install(FILES reform/hist_layouts.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/reform)
  install(FILES ${PROJECT_BINARY_DIR}/generated/histreform_version.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  install(EXPORT histreformTargets NAMESPACE histreform:: DESTINATION ${histreform_package_dir})
  configure_package_config_file(cmake/package/histreformConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/histreformConfig.cmake
    INSTALL_DESTINATION ${histreform_package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/histreformConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/histreformConfig.cmake
                ${PROJECT_BINARY_DIR}/package/histreformConfigVersion.cmake
          DESTINATION ${histreform_package_dir})
  include(cmake/package/pkg_config.cmake)
  if(PROJECT_IS_TOP_LEVEL)
    include(cmake/package/debian.cmake)
  endif()
endif()

if(HISTREFORM_BUILD_TESTS)
  include(cmake/package/tests.cmake)
endif()
