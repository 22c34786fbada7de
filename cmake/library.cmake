# libfilecode: the shared library made of the static archive (filecode_static),
# the files made from library/exports.list, and the rules that install both
# libraries with their header, CMake package, pkg-config file and manual page.
#
# Only the names on the list leave the libraries: everything is compiled with
# hidden visibility, the header marks the interface, and the shared library's
# version script (ELF) or .def file (Windows) names exactly the list.

# --- The export list ---------------------------------------------------------
set(FILECODE_EXPORT_LIST ${CMAKE_CURRENT_SOURCE_DIR}/library/exports.list)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FILECODE_EXPORT_LIST})
file(STRINGS ${FILECODE_EXPORT_LIST} export_lines REGEX "^[^#]")
set(FILECODE_EXPORTS "")  # the names this target's library exports
foreach(line IN LISTS export_lines)
  if(NOT line MATCHES "^(filecode_[a-z0-9_]+)( windows)?$")
    message(FATAL_ERROR "${FILECODE_EXPORT_LIST}: cannot read the line \"${line}\"")
  endif()
  if("${CMAKE_MATCH_2}" STREQUAL "" OR WIN32)
    list(APPEND FILECODE_EXPORTS ${CMAKE_MATCH_1})
  endif()
endforeach()

set(FILECODE_ABI_VERSION ${PROJECT_VERSION_MAJOR})
list(JOIN FILECODE_EXPORTS ";\n    " version_script_names)
set(FILECODE_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/libfilecode.map)
file(CONFIGURE OUTPUT ${FILECODE_VERSION_SCRIPT} CONTENT
"FILECODE_${FILECODE_ABI_VERSION} {
  global:
    ${version_script_names};
  local:
    *;
};
")
list(JOIN FILECODE_EXPORTS "\n  " def_names)
set(FILECODE_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/filecode.def)
file(CONFIGURE OUTPUT ${FILECODE_DEF_FILE} CONTENT
"LIBRARY libfilecode-${FILECODE_ABI_VERSION}.dll
EXPORTS
  ${def_names}
")

# --- The two libraries -------------------------------------------------------
# A C program that links the static archive needs the C++ runtime too; the
# installed target names it, so a project that only enables C links.
set_target_properties(filecode_static PROPERTIES OUTPUT_NAME filecode EXPORT_NAME filecode_static)
target_include_directories(filecode_static INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(filecode_shared SHARED include/filecode/filecode.h)
target_link_libraries(filecode_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,filecode_static>")
target_include_directories(filecode_shared INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(filecode_shared PROPERTIES
  OUTPUT_NAME filecode
  EXPORT_NAME filecode
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${FILECODE_ABI_VERSION})
if(WIN32)
  # libfilecode-1.dll beside the import library libfilecode.dll.a; the .def
  # file is the export table. The runtime is linked in, so the DLL needs
  # nothing that does not come with Windows.
  target_compile_definitions(filecode_shared INTERFACE FILECODE_DLL)
  set_target_properties(filecode_shared PROPERTIES
    RUNTIME_OUTPUT_NAME filecode-${FILECODE_ABI_VERSION}
    LINK_DEPENDS ${FILECODE_DEF_FILE})
  target_sources(filecode_shared PRIVATE ${FILECODE_DEF_FILE})
  target_link_options(filecode_shared PRIVATE -static -Wl,--no-insert-timestamp)
else()
  set_target_properties(filecode_shared PROPERTIES LINK_DEPENDS ${FILECODE_VERSION_SCRIPT})
  target_link_options(filecode_shared PRIVATE
    -Wl,--version-script=${FILECODE_VERSION_SCRIPT}
    -Wl,--no-undefined
    -Wl,-z,relro -Wl,-z,now)
  if(FILECODE_STATIC)
    # The C++ runtime is linked in and hidden by the version script, so a C
    # program that loads the library loads no libstdc++, and the library
    # depends on the C library alone.
    target_link_options(filecode_shared PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endif()
