# A Debian package of the installed tree, made from a build with
#   cpack -G DEB          (in build/release; the package lands there)
# Its dependencies are read from the programs and libraries by dpkg-shlibdeps.
set(HISTREFORM_DEB_MAINTAINER "histreform developers <histreform@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME histreform)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "History record files: upgrade programs, tools, and the keyed-file access library")
set(CPACK_PACKAGE_DESCRIPTION
    "reform2 and reform3 carry a history file to its next record layout; histtool makes, shows,
verifies and undoes; rmutil inspects, saves, loads, checks, copies and removes record-manager
files, local or on a PostgreSQL server. The access library, its record manager, headers,
CMake and pkg-config packages are included for programs of your own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HISTREFORM_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
# The package's copyright file, in the machine-readable format, where Debian looks for it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)
