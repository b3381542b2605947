# histreform.pc beside the CMake package: the same libraries for a build that is not CMake's,
#   c++ -std=c++20 app.cc $(pkg-config --cflags --libs histreform)
# Static libraries need their dependencies on every link, so a static build names them as
# Requires (and the thread library in Libs); a shared build keeps them private.
set(histreform_pc_libs "")
# In the order a static link needs, each library before those it uses.
foreach(lib ${histreform_exported_libraries})
  string(APPEND histreform_pc_libs " -lhistreform_${lib}")
endforeach()
set(histreform_pc_deps "sqlite3 libcrypto >= 3 libpq")
if(BUILD_SHARED_LIBS)
  set(histreform_pc_requires "")
  set(histreform_pc_requires_private ${histreform_pc_deps})
  set(histreform_pc_libs_private "-pthread")
else()
  set(histreform_pc_requires ${histreform_pc_deps})
  set(histreform_pc_requires_private "")
  string(APPEND histreform_pc_libs " -pthread")
  set(histreform_pc_libs_private "")
endif()
# The prefix found from the file's own place, so that the installed tree can move.
file(RELATIVE_PATH histreform_pc_prefix_from_pc ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/histreform.pc.in
               ${PROJECT_BINARY_DIR}/package/histreform.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/histreform.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
