# The layer rule of recmgr/: which part may include which. Run by CTest (recmgr_layers) as
#   cmake -DSOURCE_DIR=<tree> -P cmake/recmgr_layers.cmake
# It reads every #include line of the record manager's sources and fails, naming the file, the
# line and the rule, on any that crosses a layer. PLANT="<file>:<include>" adds one include line
# that is not in the tree, to show that the check catches it (recmgr_layers_catch_a_crossing).
#
# The parts, from the bottom up (a part may include itself and what its entry lists):
#   format   pure formats                      rmcall
#   store    the store seam, the lock rules    format platform
#   local    the SQLite store                  store format platform sqlite
#   server   the PostgreSQL store              store format platform libpq
#   engine   the engine behind BTRV            store format rmcall platform api
#   offline  the check and the copy            store format rmcall platform api
#   api      recmgr/*.h, the public headers    rmcall, and format/status.h
# The one declared crossing: store/stores.cc, where the store of a file is chosen, includes the
# two stores. Tests (*_test.cc, tests/, testing/, fuzz/) may include anything; no part includes
# btrlib/, reform/ or tools/ (calls go one way).

cmake_minimum_required(VERSION 3.25)

set(allowed_format rmcall openssl)
set(allowed_store format platform)
set(allowed_local store format platform sqlite)
set(allowed_server store format platform libpq openssl)
set(allowed_engine store format rmcall platform api)
set(allowed_offline store format rmcall platform api)
set(allowed_api rmcall)
# The public headers show the record manager's Status (format/status.h, installed with them).
set(api_may_include "\"recmgr/format/status.h\"")
set(crossings "store/stores.cc:local" "store/stores.cc:server")

set(describe_format "format/ (pure formats)")
set(describe_store "store/ (the store seam)")
set(describe_local "local/ (the SQLite store)")
set(describe_server "server/ (the PostgreSQL store)")
set(describe_engine "engine/ (the engine)")
set(describe_offline "offline/ (the check and the copy)")
set(describe_api "recmgr/*.h (the public headers)")

set(parts format store local server engine offline)
set(exempt_folders tests testing fuzz)

# The layer an include line names, or "" for a header of the system or the standard library.
function(layer_of_include include out)
  set(layer "")
  if(include MATCHES "^\"recmgr/([a-z_]+)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(include MATCHES "^\"recmgr/[^/]+\\.h\"$")
    set(layer api)
  elseif(include MATCHES "^\"(rmcall|platform|btrlib|reform|tools)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(include MATCHES "^<sqlite3\\.h>$")
    set(layer sqlite)
  elseif(include MATCHES "^<(libpq-fe|libpq/|postgres)")
    set(layer libpq)
  elseif(include MATCHES "^<openssl/")
    set(layer openssl)
  elseif(include MATCHES "^\"")
    set(layer "unknown")
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# The part a source file (relative to recmgr/) is in, "" for one the rule leaves alone.
function(part_of_file file out)
  set(part "")
  if(file MATCHES "_test\\.cc$")
    set(part "")
  elseif(file MATCHES "^([a-z_]+)/")
    set(part ${CMAKE_MATCH_1})
    if(part IN_LIST exempt_folders)
      set(part "")
    endif()
  else()
    set(part api)
  endif()
  set(${out} "${part}" PARENT_SCOPE)
endfunction()

set(failures "")
set(crossed 0)
set(broken 0)

# Every source in a folder the rule knows, and nothing beside the public headers in recmgr/.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/recmgr ${SOURCE_DIR}/recmgr/*.h
     ${SOURCE_DIR}/recmgr/*.cc)
foreach(file ${sources})
  if(file MATCHES "^([a-z_]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(NOT folder IN_LIST parts AND NOT folder IN_LIST exempt_folders)
      math(EXPR broken "${broken} + 1")
      string(APPEND failures "recmgr/${file}: is in recmgr/${folder}/, which is no part of the "
             "record manager; put it in the folder of its layer (${parts}, or tests/ and "
             "testing/)\n")
    endif()
  elseif(NOT file MATCHES "\\.h$")
    math(EXPR broken "${broken} + 1")
    string(APPEND failures "recmgr/${file}: recmgr/ holds only the public headers; put the "
           "source in the folder of its layer (${parts})\n")
  endif()
endforeach()

# (file, line number, include) of every include line, and the planted one.
set(lines "")
foreach(file ${sources})
  file(STRINGS ${SOURCE_DIR}/recmgr/${file} includes REGEX "^[ \t]*#[ \t]*include")
  file(STRINGS ${SOURCE_DIR}/recmgr/${file} all_lines)
  # Line numbers: the index of each include line among all lines.
  set(number 0)
  foreach(text IN LISTS all_lines)
    math(EXPR number "${number} + 1")
    if(text MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]+[>\"])")
      list(APPEND lines "${file}|${number}|${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
if(PLANT)
  string(REGEX MATCH "^([^:]+):(.*)$" matched "${PLANT}")
  list(APPEND lines "${CMAKE_MATCH_1}|planted|${CMAKE_MATCH_2}")
endif()

foreach(entry IN LISTS lines)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 file)
  list(GET fields 1 number)
  list(GET fields 2 include)
  part_of_file("${file}" part)
  if(part STREQUAL "")
    continue()
  endif()
  layer_of_include("${include}" layer)
  if(layer STREQUAL "" OR layer STREQUAL part)
    continue()
  endif()
  if(layer IN_LIST allowed_${part})
    continue()
  endif()
  if("${file}:${layer}" IN_LIST crossings)
    continue()
  endif()
  if(part STREQUAL "api" AND include IN_LIST api_may_include)
    continue()
  endif()
  # A source may include the public header it implements.
  get_filename_component(stem "${file}" NAME_WE)
  if(layer STREQUAL "api" AND include STREQUAL "\"recmgr/${stem}.h\"")
    continue()
  endif()
  string(JOIN ", " may ${allowed_${part}})
  if(layer STREQUAL "unknown")
    set(what "a header the rule does not know")
  elseif(DEFINED describe_${layer})
    set(what "${describe_${layer}}")
  else()
    set(what "${layer}")
  endif()
  string(APPEND failures "recmgr/${file}:${number}: #include ${include} crosses the layer "
         "rule: ${describe_${part}} may include only ${may}, not ${what}\n")
  math(EXPR broken "${broken} + 1")
endforeach()

if(failures)
  # A plain message keeps each line whole, so that the file and line can be clicked on.
  message("${failures}")
  message(FATAL_ERROR "recmgr/: ${broken} place(s) break the layer rule (the rule: cmake/recmgr_layers.cmake, HACKING.md)")
endif()
message(STATUS "recmgr/: every include keeps to the layer rule")
