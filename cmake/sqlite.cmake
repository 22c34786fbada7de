# SQLite, which the cache of codes keeps its file in, as the one target the
# rest of the build links for it: SQLite::SQLite3, the name CMake's
# FindSQLite3 gives it, which cmake/cache.cmake takes where it is defined
# first.
#
# Linux builds use Debian's libsqlite3-dev (for a cross build the target's
# copy, unpacked by tools/cross-sysroot.sh). The target names the library
# rather than its file, unlike FindSQLite3's own, so that the linker takes
# the static archive for a static program (the tool's and filecodes' static
# builds, every program of a cross build) and the shared library otherwise,
# as -lsqlite3 does for the installed package's users. No SQLite is packaged
# for mingw-w64: Windows builds compile the amalgamation that
# tools/sqlite-source.sh makes from Debian's source package of the installed
# libsqlite3-dev's version into a static library, so that the programs and
# DLLs still import only what comes with Windows.
#
# FILECODE_SQLITE_DEBIAN_VERSION is the Debian version of the SQLite used,
# FILECODE_SQLITE_UPSTREAM_VERSION its upstream part, which sqlite3.h's
# SQLITE_VERSION must be (tests/sqlite_test.cpp checks it);
# FILECODE_SQLITE_LIBRARY_DIR, on Linux, the library's folder.
if(WIN32)
  set(FILECODE_SQLITE_SOURCE ${PROJECT_SOURCE_DIR}/build/sqlite-source CACHE PATH
    "The folder holding SQLite's amalgamation, made by tools/sqlite-source.sh")
  # Returns at once when the folder holds the installed libsqlite3-dev's
  # version, so that a build without network (reprotest's) has it copied in.
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/sqlite-source.sh ${FILECODE_SQLITE_SOURCE}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "tools/sqlite-source.sh could not make SQLite's amalgamation in "
      "${FILECODE_SQLITE_SOURCE}")
  endif()
  file(STRINGS ${FILECODE_SQLITE_SOURCE}/.complete made_from LIMIT_COUNT 1)
  string(REPLACE " " ";" made_from "${made_from}")
  list(GET made_from 1 FILECODE_SQLITE_DEBIAN_VERSION)
  file(STRINGS ${FILECODE_SQLITE_SOURCE}/sqlite3.h version_line
    REGEX "^#define SQLITE_VERSION +\"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" sqlite_version "${version_line}")

  add_library(filecode_sqlite3 STATIC ${FILECODE_SQLITE_SOURCE}/sqlite3.c)
  # As few options as will do, so that this SQLite behaves as Debian's does
  # wherever the cache could tell; what the cache wants of a connection
  # (synchronous, double-quoted strings) it sets itself, the same on every
  # platform.
  target_compile_definitions(filecode_sqlite3 PRIVATE
    # Serialized, as Debian's: a connection may be used from several threads.
    SQLITE_THREADSAFE=1
    # A name starting with "file:" is a URI, as in Debian's library, so that
    # a path means the same on every platform.
    SQLITE_USE_URI=1
    # Nothing here loads SQLite extensions; without this, SQL could make the
    # program load a DLL.
    SQLITE_OMIT_LOAD_EXTENSION)
  target_include_directories(filecode_sqlite3 SYSTEM INTERFACE ${FILECODE_SQLITE_SOURCE})
  add_library(SQLite::SQLite3 ALIAS filecode_sqlite3)
  message(STATUS "SQLite ${sqlite_version}, built from Debian's source package sqlite3 "
    "${FILECODE_SQLITE_DEBIAN_VERSION}")
else()
  find_path(FILECODE_SQLITE_INCLUDE_DIR sqlite3.h)
  find_library(FILECODE_SQLITE_LIBRARY NAMES sqlite3)
  if(NOT FILECODE_SQLITE_INCLUDE_DIR OR NOT FILECODE_SQLITE_LIBRARY)
    message(STATUS "No SQLite: tools/setup.sh build installs libsqlite3-dev")
    return()
  endif()
  file(STRINGS ${FILECODE_SQLITE_INCLUDE_DIR}/sqlite3.h version_line
    REGEX "^#define SQLITE_VERSION +\"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" sqlite_version "${version_line}")
  get_filename_component(FILECODE_SQLITE_LIBRARY_DIR ${FILECODE_SQLITE_LIBRARY} DIRECTORY)
  add_library(SQLite::SQLite3 INTERFACE IMPORTED)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${FILECODE_SQLITE_INCLUDE_DIR}
    INTERFACE_LINK_DIRECTORIES ${FILECODE_SQLITE_LIBRARY_DIR}
    INTERFACE_LINK_LIBRARIES sqlite3)

  # The Debian package the library came from: the sysroot's list, or dpkg.
  set(in_sysroot OFF)
  if(FILECODE_SYSROOT)
    cmake_path(IS_PREFIX FILECODE_SYSROOT "${FILECODE_SQLITE_LIBRARY}" in_sysroot)
  endif()
  if(in_sysroot)
    file(STRINGS ${FILECODE_SYSROOT}/.packages package_line REGEX "^Package: libsqlite3-dev ")
    if(package_line MATCHES " Version: ([^ ]+)")
      set(FILECODE_SQLITE_DEBIAN_VERSION ${CMAKE_MATCH_1})
    endif()
    set(package libsqlite3-dev:${FILECODE_DEBIAN_ARCH})
  else()
    execute_process(COMMAND dpkg-query -S ${FILECODE_SQLITE_LIBRARY}
      OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE ":[^:]*$" "" package "${owner}")
    if(package)
      execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
        OUTPUT_VARIABLE FILECODE_SQLITE_DEBIAN_VERSION ERROR_QUIET)
    endif()
  endif()
  if(FILECODE_SQLITE_DEBIAN_VERSION)
    set(origin "Debian's ${package} ${FILECODE_SQLITE_DEBIAN_VERSION}")
  else()
    set(origin "no Debian package")
  endif()
  message(STATUS
    "SQLite ${sqlite_version}, ${origin}: -lsqlite3 in ${FILECODE_SQLITE_LIBRARY_DIR}")
endif()

if(FILECODE_SQLITE_DEBIAN_VERSION)
  # Without the epoch and the Debian revision.
  string(REGEX REPLACE "^[0-9]+:|-[^-]*$" "" FILECODE_SQLITE_UPSTREAM_VERSION
    "${FILECODE_SQLITE_DEBIAN_VERSION}")
endif()
