# cmake -DSOURCE_DIR=<source tree> [-DLIST=<exports.list> -DMANUAL=<page>]
#       -P check_library_documented.cmake
#
# libfilecode(3) is the library's reference, and must not drift from the
# header: fails unless every function on library/exports.list (every
# platform's) is named in docs/libfilecode.3's NAME section, declared in its
# SYNOPSIS and described in its DESCRIPTION. The same holds libfilecode-cache's
# list to filecode_cache(3).
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/exports.cmake)
if(NOT LIST)
  set(LIST ${SOURCE_DIR}/library/exports.list)
endif()
if(NOT MANUAL)
  set(MANUAL ${SOURCE_DIR}/docs/libfilecode.3)
endif()
get_filename_component(page ${MANUAL} NAME)
filecode_read_exports(${LIST} all names)

file(READ ${MANUAL} manual)
foreach(section NAME SYNOPSIS DESCRIPTION)
  string(REGEX MATCH "\n\\.SH ${section}\n(.*)" ${section} "${manual}")
  string(REGEX REPLACE "\n\\.SH .*" "" ${section} "${CMAKE_MATCH_1}")
  if(${section} STREQUAL "")
    message(FATAL_ERROR "cannot find ${page}'s ${section} section")
  endif()
endforeach()

set(missing)
foreach(name IN LISTS names)
  if(NOT NAME MATCHES "(^|[ \n])${name}(,|[ \n])")
    list(APPEND missing "${name} (NAME)")
  endif()
  if(NOT SYNOPSIS MATCHES "[ *]${name}\\(")
    list(APPEND missing "${name} (SYNOPSIS)")
  endif()
  # Where the page describes a function it names it in bold: .B or .BR.
  if(NOT DESCRIPTION MATCHES "\n\\.BR? ${name}( |\n)")
    list(APPEND missing "${name} (DESCRIPTION)")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "functions on the export list that ${page} leaves out:\n  ${missing}")
endif()
list(LENGTH names count)
message(STATUS "${page} names, declares and describes all ${count} functions on the list")
