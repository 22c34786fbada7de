# cmake -DSOURCE_DIR=<source tree> -P check_library_documented.cmake
#
# The header is the reference, and the documentation must not drift from it:
# fails unless every function on library/exports.list (every platform's) is
# named in the NAME and SYNOPSIS sections of docs/libfilecode.3 and in the
# README's Library section.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/exports.cmake)
filecode_read_exports(${SOURCE_DIR}/library/exports.list all names)

file(READ ${SOURCE_DIR}/docs/libfilecode.3 manual)
string(REGEX MATCH "\n\\.SH NAME\n(.*)\n\\.SH LIBRARY\n" name_section "${manual}")
set(name_section "${CMAKE_MATCH_1}")
string(REGEX MATCH "\n\\.SH SYNOPSIS\n(.*)\n\\.SH DESCRIPTION\n" synopsis "${manual}")
set(synopsis "${CMAKE_MATCH_1}")
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCH "\n## Library\n(.*)" library_section "${readme}")
string(REGEX REPLACE "\n## .*" "" library_section "${CMAKE_MATCH_1}")
if(name_section STREQUAL "" OR synopsis STREQUAL "" OR library_section STREQUAL "")
  message(FATAL_ERROR "cannot find libfilecode(3)'s NAME or SYNOPSIS, or the README's Library section")
endif()

set(missing)
foreach(name IN LISTS names)
  if(NOT name_section MATCHES "(^|[ \n])${name}(,|[ \n])")
    list(APPEND missing "${name} (libfilecode(3), NAME)")
  endif()
  if(NOT synopsis MATCHES "[ *]${name}\\(")
    list(APPEND missing "${name} (libfilecode(3), SYNOPSIS)")
  endif()
  if(NOT library_section MATCHES "`${name}[`(/]")
    list(APPEND missing "${name} (README.md, Library)")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "functions on the export list that the documentation leaves out:\n  ${missing}")
endif()
list(LENGTH names count)
message(STATUS "libfilecode(3) and the README name all ${count} functions on the list")
