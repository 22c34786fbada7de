# cmake -DSOURCE_DIR=<source tree> -DVERSION=<project version> -P check_debian_files.cmake
#
# packaging/debian is written as a Debian developer keeps it, by hand; this
# holds it to the files it must agree with. The symbols file names exactly
# library/exports.list's Linux functions, each with the version the list gives
# and with the version node of the SONAME (dpkg-gensymbols then checks it
# against the built library); the changelog's newest entry is this version;
# the copyright file carries LICENSE's text.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/exports.cmake)
set(debian ${SOURCE_DIR}/packaging/debian)
set(failures "")

filecode_read_exports(${SOURCE_DIR}/library/exports.list linux names versions)
string(REGEX MATCH "^[0-9]+" major ${VERSION})
set(node FILECODE_${major})
set(first ${versions})
list(SORT first COMPARE NATURAL)
list(GET first 0 first)
set(wanted "${node}@${node} ${first}")
foreach(name version IN ZIP_LISTS names versions)
  list(APPEND wanted "${name}@${node} ${version}")
endforeach()
file(STRINGS ${debian}/libfilecode1.symbols lines)
list(POP_FRONT lines header)
if(NOT header STREQUAL "libfilecode.so.${major} libfilecode${major} #MINVER#")
  string(APPEND failures "libfilecode1.symbols begins with \"${header}\"\n")
endif()
list(FILTER lines EXCLUDE REGEX "^[*#]")
list(TRANSFORM lines STRIP)
set(missing ${wanted})
list(REMOVE_ITEM missing ${lines})
set(extra ${lines})
list(REMOVE_ITEM extra ${wanted})
foreach(line IN LISTS missing)
  string(APPEND failures "libfilecode1.symbols lacks \" ${line}\"\n")
endforeach()
foreach(line IN LISTS extra)
  string(APPEND failures "libfilecode1.symbols has \"${line}\", which exports.list does not\n")
endforeach()

file(STRINGS ${debian}/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^filecode \\(${VERSION}\\) ")
  string(APPEND failures "the changelog's newest entry is not for ${VERSION}: ${top}\n")
endif()

file(READ ${SOURCE_DIR}/LICENSE license)
file(READ ${debian}/copyright copyright)
string(REGEX REPLACE "^.*\nCopyright \\(c\\) [^\n]*\n+" "" license "${license}")
string(REGEX REPLACE "^.*\nLicense: Expat\n" "" copyright "${copyright}")
string(REGEX REPLACE "\n \\.\n" "\n\n" copyright "${copyright}")
string(REGEX REPLACE "(^|\n) " "\\1" copyright "${copyright}")
if(NOT copyright STREQUAL license)
  string(APPEND failures "the copyright file's licence text is not LICENSE's\n")
endif()

if(failures)
  message(FATAL_ERROR "packaging/debian disagrees with the source:\n${failures}")
endif()
