# cmake -DOBJDUMP=<objdump> -DLIBRARY=<libfilecode.so.N or libfilecode-N.dll>
#       -DSOURCE_DIR=<source tree> -DFORMAT=<elf|pe> -DVERSION=<library version>
#       [-DLIST=<exports.list> -DHEADER=<header> -DNAME=<libname> -DNODE=<version node>
#        -DIMPORTS=<DLLs it may import besides the system's>]
#       -P check_library_exports.cmake
#
# Fails unless the shared library exports exactly the functions
# library/exports.list names for its platform, and the header declares exactly
# the list's functions (all platforms'), so that no declared function is
# missing from the library and nothing the header does not promise leaks out.
# ELF: every export carries the version FILECODE_<major>, and the SONAME is
# libfilecode.so.<major>. PE: the DLL imports nothing but KERNEL32 and the
# system's msvcrt, so it loads on a bare Windows. The same holds another
# library of the project (libfilecode-cache) to its own list, header, name and
# node, and the DLLs it needs.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/exports.cmake)
if(NOT LIST)
  set(LIST ${SOURCE_DIR}/library/exports.list)
endif()
if(NOT HEADER)
  set(HEADER ${SOURCE_DIR}/include/filecode/filecode.h)
endif()
if(NOT NAME)
  set(NAME libfilecode)
endif()
if(NOT NODE)
  set(NODE FILECODE)
endif()

set(list_file ${LIST})
filecode_read_exports(${list_file} all all_names)
if(FORMAT STREQUAL "pe")
  filecode_read_exports(${list_file} windows expected)
else()
  filecode_read_exports(${list_file} linux expected)
endif()

function(expect_same_sets what actual wanted)
  list(SORT actual)
  list(SORT wanted)
  if(NOT actual STREQUAL wanted)
    set(extra ${actual})
    list(REMOVE_ITEM extra ${wanted})
    set(missing ${wanted})
    list(REMOVE_ITEM missing ${actual})
    message(FATAL_ERROR "${what} differ from ${list_file}:\n"
      "  not on the list: ${extra}\n  missing: ${missing}")
  endif()
  list(LENGTH actual count)
  message(STATUS "${what}: the ${count} names on the list")
endfunction()

file(READ ${HEADER} header)
string(REGEX MATCHALL "[ *]filecode_[a-z0-9_]+\\(" declared "${header}")
list(TRANSFORM declared REPLACE "^[ *](.*)\\($" "\\1")
list(REMOVE_DUPLICATES declared)
get_filename_component(header_name ${HEADER} NAME)
expect_same_sets("The functions ${header_name} declares" "${declared}" "${all_names}")

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
endif()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

if(FORMAT STREQUAL "pe")
  # The names of the export table: "[ordinal] name" lines after the name
  # pointer table heading.
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table[^\n]*\n" "" table "${headers}")
  string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" exported "${table}")
  list(TRANSFORM exported REPLACE "^.*\\] " "")
  expect_same_sets("The DLL's exports" "${exported}" "${expected}")

  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
  list(TRANSFORM imports REPLACE "DLL Name: " "")
  list(TRANSFORM imports TOLOWER)
  foreach(dll IN LISTS imports)
    if(NOT dll MATCHES "^(kernel32|msvcrt)\\.dll$" AND NOT dll IN_LIST IMPORTS)
      message(FATAL_ERROR "the DLL imports ${dll}; only kernel32.dll and msvcrt.dll come with Windows")
    endif()
  endforeach()
  message(STATUS "imports: ${imports}")
else()
  if(NOT headers MATCHES "SONAME +${NAME}\\.so\\.${major}\n")
    message(FATAL_ERROR "the SONAME is not ${NAME}.so.${major}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -T ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -T ${LIBRARY} failed")
  endif()
  # Defined dynamic symbols: a section other than *UND*, then the version and
  # the name, the version's own symbol aside.
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(exported "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ .* ([^ \t]+)[ \t]+[0-9a-f]+[ \t]+(\\(?[A-Za-z0-9_.]+\\)?)[ \t]+([^ ]+)$"
        AND NOT CMAKE_MATCH_1 STREQUAL "*UND*")
      set(section ${CMAKE_MATCH_1})
      set(version ${CMAKE_MATCH_2})
      set(name ${CMAKE_MATCH_3})
      if(section STREQUAL "*ABS*" AND name STREQUAL "${NODE}_${major}")
        continue()
      endif()
      if(NOT version STREQUAL "${NODE}_${major}")
        message(FATAL_ERROR "${name} is exported with the version ${version}, not ${NODE}_${major}")
      endif()
      list(APPEND exported ${name})
    endif()
  endforeach()
  expect_same_sets("The shared library's exports" "${exported}" "${expected}")
endif()
