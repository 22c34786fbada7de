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
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
if(WIN32)
  filecode_read_exports(${FILECODE_EXPORT_LIST} windows FILECODE_EXPORTS)
else()
  filecode_read_exports(${FILECODE_EXPORT_LIST} linux FILECODE_EXPORTS FILECODE_EXPORTS_SINCE)
endif()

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
set_target_properties(filecode_static PROPERTIES OUTPUT_NAME filecode EXPORT_NAME filecode_static)
target_include_directories(filecode_static INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The interface's own unit carries debug information, which is where the
# ABI check (abidw, abidiff) reads the types the interface uses; the packages
# strip it again.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties(library/c_interface.cpp library/file_codes.cpp library/sha1_many.cpp
    PROPERTIES COMPILE_OPTIONS -g)
endif()

add_library(filecode_shared SHARED include/filecode/filecode.h)
target_link_libraries(filecode_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,filecode_static>")
target_include_directories(filecode_shared INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(filecode_shared PROPERTIES
  OUTPUT_NAME filecode
  EXPORT_NAME filecode
  LINKER_LANGUAGE C
  VERSION ${PROJECT_VERSION}
  SOVERSION ${FILECODE_ABI_VERSION})
if(WIN32)
  # libfilecode-1.dll beside the import library libfilecode.dll.a; the .def
  # file is the export table. libgcc is linked in, so the DLL needs
  # nothing that does not come with Windows.
  target_compile_definitions(filecode_shared INTERFACE FILECODE_DLL)
  set_target_properties(filecode_shared PROPERTIES
    RUNTIME_OUTPUT_NAME filecode-${FILECODE_ABI_VERSION}
    LINK_DEPENDS ${FILECODE_DEF_FILE})
  target_sources(filecode_shared PRIVATE ${FILECODE_DEF_FILE})
  target_link_options(filecode_shared PRIVATE -static)
else()
  set_target_properties(filecode_shared PROPERTIES LINK_DEPENDS ${FILECODE_VERSION_SCRIPT})
  target_link_options(filecode_shared PRIVATE
    -Wl,--version-script=${FILECODE_VERSION_SCRIPT}
    -Wl,-z,relro -Wl,-z,now)
  # Every symbol the library needs must be resolved when it is linked, except
  # under a sanitizer, whose runtime clang links into the program alone.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    target_link_options(filecode_shared PRIVATE -Wl,--no-undefined)
  endif()
  if(FILECODE_STATIC_LIBGCC)
    # Whatever of libgcc the compiler calls is linked in, so the library
    # depends on the C library alone; it needs nothing of the C++ runtime.
    target_link_options(filecode_shared PRIVATE -static-libgcc)
  endif()
endif()

# --- Installation ------------------------------------------------------------
# Components: `library` is what programs need at run time (the .so.1 files, the
# DLL), `development` what building against the library needs. Both the CMake
# package and the pkg-config file find the prefix from where they lie, so an
# installed tree can be moved.
include(CMakePackageConfigHelpers)
set(FILECODE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/filecode)

install(TARGETS filecode_shared EXPORT filecode-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS filecode_static EXPORT filecode-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/filecode/filecode.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/filecode COMPONENT development)
install(EXPORT filecode-targets NAMESPACE filecode:: DESTINATION ${FILECODE_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(library/filecode-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/filecode-config.cmake INSTALL_DESTINATION ${FILECODE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/filecode-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/filecode-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/filecode-config-version.cmake
  DESTINATION ${FILECODE_CMAKE_DIR} COMPONENT development)

file(RELATIVE_PATH FILECODE_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" FILECODE_PC_PREFIX "${FILECODE_PC_PREFIX}")
configure_file(library/filecode.pc.in ${CMAKE_CURRENT_BINARY_DIR}/filecode.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/filecode.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
# The examples, a CMake project of their own: in the -dev package's
# documentation, and in the Windows library zip.
if(WIN32)
  set(FILECODE_EXAMPLES_DIR examples)
else()
  set(FILECODE_EXAMPLES_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libfilecode-dev/examples)
endif()
install(DIRECTORY examples/ DESTINATION ${FILECODE_EXAMPLES_DIR} COMPONENT development)
if(WIN32)
  # For MSVC users, who make an import library of their own from it.
  install(FILES ${FILECODE_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

# --- The ABI baseline --------------------------------------------------------
# library/libfilecode.so.<major>.amd64.abi is the ABI this major version
# promises, as abidw reads it from the x86-64 Linux build. The test
# library_abi_is_the_baseline compares every build with it; after adding a
# function, `cmake --build --preset release --target filecode_abi_baseline`
# writes it anew (and nothing else may change in it).
find_program(FILECODE_ABIDW abidw)
find_program(FILECODE_ABIDIFF abidiff)
set(FILECODE_ABI_BASELINE
  ${CMAKE_CURRENT_SOURCE_DIR}/library/libfilecode.so.${FILECODE_ABI_VERSION}.amd64.abi)
set(FILECODE_ABI_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/library/abi.suppr)
if(FILECODE_ABIDW AND FILECODE_ARCH STREQUAL "x86_64" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_custom_target(filecode_abi_baseline
    COMMAND ${CMAKE_COMMAND} -DABIDW=${FILECODE_ABIDW} -DLIBRARY=$<TARGET_FILE:filecode_shared>
      -DSUPPRESSIONS=${FILECODE_ABI_SUPPRESSIONS} -DBASELINE=${FILECODE_ABI_BASELINE} -DWRITE=ON
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/library-abi.cmake
    DEPENDS filecode_shared VERBATIM)
endif()
