# libfilecode-cache: the cache of codes over SQLite (cache/), a library of its
# own beside libfilecode, made the same way: a static archive
# (filecode_cache_static), the shared library made of it (filecode_cache_shared,
# libfilecode-cache.so.1, libfilecode-cache-1.dll) exporting exactly
# cache/exports.list, the CMake targets filecode::cache and
# filecode::cache_static, filecode-cache.pc and filecode_cache(3).
#
# It is built only where SQLite is found. SQLite is the target
# SQLite::SQLite3: where the build defines it beforehand (SQLite built from
# its source for a cross build) that one is used; otherwise CMake's
# FindSQLite3 finds the system's (Debian's libsqlite3-dev).
if(NOT TARGET SQLite::SQLite3)
  find_package(SQLite3 3.33)
endif()
if(NOT TARGET SQLite::SQLite3)
  message(STATUS "No SQLite (libsqlite3-dev): libfilecode-cache is not built")
  return()
endif()

file(STRINGS include/filecode/cache.h cache_version_lines
  REGEX "^#define FILECODE_CACHE_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(part MAJOR MINOR PATCH)
  if(NOT cache_version_lines MATCHES "FILECODE_CACHE_VERSION_${part} +([0-9]+)")
    message(FATAL_ERROR "include/filecode/cache.h defines no FILECODE_CACHE_VERSION_${part}")
  endif()
  set(cache_version_${part} ${CMAKE_MATCH_1})
endforeach()
set(FILECODE_CACHE_VERSION ${cache_version_MAJOR}.${cache_version_MINOR}.${cache_version_PATCH})
set(FILECODE_CACHE_ABI_VERSION ${cache_version_MAJOR})

# --- The export list ---------------------------------------------------------
set(FILECODE_CACHE_EXPORT_LIST ${CMAKE_CURRENT_SOURCE_DIR}/cache/exports.list)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FILECODE_CACHE_EXPORT_LIST})
if(WIN32)
  filecode_read_exports(${FILECODE_CACHE_EXPORT_LIST} windows cache_exports)
else()
  filecode_read_exports(${FILECODE_CACHE_EXPORT_LIST} linux cache_exports)
endif()
list(JOIN cache_exports ";\n    " version_script_names)
set(FILECODE_CACHE_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/libfilecode-cache.map)
file(CONFIGURE OUTPUT ${FILECODE_CACHE_VERSION_SCRIPT} CONTENT
"FILECODE_CACHE_${FILECODE_CACHE_ABI_VERSION} {
  global:
    ${version_script_names};
  local:
    *;
};
")
list(JOIN cache_exports "\n  " def_names)
set(FILECODE_CACHE_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/filecode-cache.def)
file(CONFIGURE OUTPUT ${FILECODE_CACHE_DEF_FILE} CONTENT
"LIBRARY libfilecode-cache-${FILECODE_CACHE_ABI_VERSION}.dll
EXPORTS
  ${def_names}
")

# --- The two libraries -------------------------------------------------------
if(WIN32)
  set(FILECODE_CACHE_SYSTEM_SOURCES cache/system_windows.cpp)
else()
  set(FILECODE_CACHE_SYSTEM_SOURCES cache/system_posix.cpp)
endif()
add_library(filecode_cache_static STATIC
  cache/cache.cpp cache/paths.cpp ${FILECODE_CACHE_SYSTEM_SOURCES})
# Programs that link the archive link SQLite too: the build's target here,
# the library by name where installed (-lsqlite3 picks the archive for a
# static program, the shared library otherwise).
target_link_libraries(filecode_cache_static
  PUBLIC $<BUILD_INTERFACE:SQLite::SQLite3> $<INSTALL_INTERFACE:sqlite3>
  INTERFACE filecode_static
  PRIVATE $<BUILD_INTERFACE:filecode_warnings> $<BUILD_INTERFACE:filecode_windows_api>
    $<BUILD_INTERFACE:filecode_library_code>)
target_include_directories(filecode_cache_static
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(filecode_cache_static PROPERTIES
  OUTPUT_NAME filecode-cache EXPORT_NAME cache_static)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # Where abidw reads the interface's types.
  set_source_files_properties(cache/cache.cpp PROPERTIES COMPILE_OPTIONS -g)
endif()

add_library(filecode_cache_shared SHARED include/filecode/cache.h)
target_link_libraries(filecode_cache_shared
  PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,filecode_cache_static>" SQLite::SQLite3
  INTERFACE filecode_shared)
target_include_directories(filecode_cache_shared INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# No run path of the build's: a cross build links SQLite from its sysroot,
# whose folder would otherwise be written into the library (and differ with
# the folder it was built in); a user's system finds SQLite where it lives.
set_target_properties(filecode_cache_shared PROPERTIES
  OUTPUT_NAME filecode-cache
  EXPORT_NAME cache
  LINKER_LANGUAGE C
  VERSION ${FILECODE_CACHE_VERSION}
  SOVERSION ${FILECODE_CACHE_ABI_VERSION}
  SKIP_BUILD_RPATH ON)
if(WIN32)
  target_compile_definitions(filecode_cache_shared INTERFACE FILECODE_CACHE_DLL)
  set_target_properties(filecode_cache_shared PROPERTIES
    RUNTIME_OUTPUT_NAME filecode-cache-${FILECODE_CACHE_ABI_VERSION}
    LINK_DEPENDS ${FILECODE_CACHE_DEF_FILE})
  target_sources(filecode_cache_shared PRIVATE ${FILECODE_CACHE_DEF_FILE})
  target_link_options(filecode_cache_shared PRIVATE -static-libgcc)
else()
  set_target_properties(filecode_cache_shared PROPERTIES
    LINK_DEPENDS ${FILECODE_CACHE_VERSION_SCRIPT})
  target_link_options(filecode_cache_shared PRIVATE
    -Wl,--version-script=${FILECODE_CACHE_VERSION_SCRIPT} -Wl,-z,relro -Wl,-z,now)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    target_link_options(filecode_cache_shared PRIVATE -Wl,--no-undefined)
  endif()
  if(FILECODE_STATIC_LIBGCC)
    target_link_options(filecode_cache_shared PRIVATE -static-libgcc)
  endif()
endif()

# --- Installation ------------------------------------------------------------
# The same components as libfilecode's; filecode-config.cmake includes the
# targets when they were installed.
install(TARGETS filecode_cache_shared EXPORT filecode-cache-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS filecode_cache_static EXPORT filecode-cache-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/filecode/cache.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/filecode COMPONENT development)
install(EXPORT filecode-cache-targets NAMESPACE filecode:: DESTINATION ${FILECODE_CMAKE_DIR}
  COMPONENT development)
configure_file(cache/filecode-cache.pc.in ${CMAKE_CURRENT_BINARY_DIR}/filecode-cache.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/filecode-cache.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
if(WIN32)
  install(FILES ${FILECODE_CACHE_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT development)
else()
  set(cache_manual ${CMAKE_CURRENT_BINARY_DIR}/filecode_cache.3)
  add_custom_command(OUTPUT ${cache_manual}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/docs/filecode_cache.3
      ${cache_manual}
    COMMAND gzip -9nf ${cache_manual}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/filecode_cache.3 VERBATIM)
  add_custom_target(filecode_cache_manual ALL DEPENDS ${cache_manual}.gz)
  install(FILES ${cache_manual}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT development)
endif()

# --- The ABI baseline --------------------------------------------------------
# cache/libfilecode-cache.so.<major>.amd64.abi, as for libfilecode
# (cmake/library.cmake): after adding a function,
# `cmake --build --preset release --target filecode_cache_abi_baseline`.
set(FILECODE_CACHE_ABI_BASELINE
  ${CMAKE_CURRENT_SOURCE_DIR}/cache/libfilecode-cache.so.${FILECODE_CACHE_ABI_VERSION}.amd64.abi)
set(FILECODE_CACHE_ABI_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/cache/abi.suppr)
if(FILECODE_ABIDW AND FILECODE_ARCH STREQUAL "x86_64" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_custom_target(filecode_cache_abi_baseline
    COMMAND ${CMAKE_COMMAND} -DABIDW=${FILECODE_ABIDW}
      -DLIBRARY=$<TARGET_FILE:filecode_cache_shared>
      -DSUPPRESSIONS=${FILECODE_CACHE_ABI_SUPPRESSIONS} -DBASELINE=${FILECODE_CACHE_ABI_BASELINE}
      -DWRITE=ON -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/library-abi.cmake
    DEPENDS filecode_cache_shared VERBATIM)
endif()
