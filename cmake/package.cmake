# The library as other projects see it: the same target names whether they take the tree in with
# add_subdirectory or find the installed package, install rules and the exported package.

# The libraries a program links, and those that come with them. Only btrlib and recmgr (and the
# version header) are meant to be named; the others are there because the static libraries need
# them.
set(histreform_exported_libraries btrlib recmgr rmcall platform)
foreach(lib btrlib recmgr rmcall)
  add_library(histreform::${lib} ALIAS ${lib})
endforeach()
# Installed side by side with other libraries, the archives carry the project's name.
foreach(lib ${histreform_exported_libraries})
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME histreform_${lib})
endforeach()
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

  install(TARGETS reform2 reform3 histtool rmutil)
  install(TARGETS ${histreform_exported_libraries} histreform_version EXPORT histreformTargets)

  # The public headers, and only they: the library's umbrella header with the shared block and
  # the error it declares, the call boundary (its operations, statuses and buffer layouts), and
  # the record manager's public surface: making it resident, the offline check of a file,
  # copying a file between stores, and why a server stands in the way.
  install(FILES btrlib/btrlib.h btrlib/shared_state.h btrlib/runtime_error.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/btrlib)
  install(FILES rmcall/btrv.h rmcall/operations.h rmcall/status.h rmcall/definition_layout.h
                rmcall/little_endian.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rmcall)
  install(FILES recmgr/resident.h recmgr/check.h recmgr/copy_file.h recmgr/server_problems.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/recmgr)
  # The record manager's Status, which RemoveFile answers.
  install(FILES recmgr/format/status.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/recmgr/format)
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
endif()

if(HISTREFORM_BUILD_TESTS)
  include(cmake/package/tests.cmake)
endif()
