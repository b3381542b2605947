# What a user finds beside the programs once installed: their manual pages (one source each
# under docs/man/, the version filled in, compressed at build time), completion for bash, and
# the documentation under share/doc/histreform.
find_program(HISTREFORM_GZIP gzip REQUIRED)
set(man_build_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages "")
# reform2 and reform3 share one page source, as they share one program source.
set(record_lengths 0 229 231 241)
set(page_sources reform2 reform 2 reform3 reform 3 histtool histtool 0 rmutil rmutil 0)
while(page_sources)
  list(POP_FRONT page_sources page source REFORM_TARGET_LAYOUT)
  math(EXPR REFORM_SOURCE_LAYOUT "${REFORM_TARGET_LAYOUT} - 1")
  if(REFORM_TARGET_LAYOUT GREATER 0)
    # Record lengths of layouts 1, 2 and 3, as the history layouts define them.
    list(GET record_lengths ${REFORM_SOURCE_LAYOUT} REFORM_SOURCE_LENGTH)
    list(GET record_lengths ${REFORM_TARGET_LAYOUT} REFORM_TARGET_LENGTH)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${source}.1.in ${man_build_dir}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${man_build_dir}/${page}.1.gz
    COMMAND ${HISTREFORM_GZIP} -9nkf ${man_build_dir}/${page}.1
    DEPENDS ${man_build_dir}/${page}.1 VERBATIM)
  list(APPEND man_pages ${man_build_dir}/${page}.1.gz)
endwhile()
add_custom_target(histreform_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES tools/completion/histtool tools/completion/rmutil
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The history file's descriptions, which the upgrade guide's way in from another system names.
install(FILES tools/descriptions/history-layout1.desc tools/descriptions/history-layout2.desc
              tools/descriptions/history-layout3.desc
        DESTINATION ${CMAKE_INSTALL_DATADIR}/histreform/descriptions)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES examples/keyed_file_example.cc DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
