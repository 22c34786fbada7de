# SQLite, which holds the cache of file codes across runs, as the one target
# the rest of the build links for it: filecode_sqlite.
#
# Linux builds use Debian's libsqlite3-dev (for a cross build the target's
# copy, unpacked by tools/cross-sysroot.sh), found by CMake's FindSQLite3:
# its static archive where the programs are linked statically
# (FILECODE_STATIC_TOOL, or a toolchain that links everything -static), since
# a static program cannot load the shared library; the shared library
# elsewhere (the sanitizer builds). No SQLite is packaged for mingw-w64:
# Windows builds compile the amalgamation that tools/sqlite-source.sh makes
# from Debian's source package of the installed libsqlite3-dev's version
# into a static library, so that the programs still import only DLLs that
# come with Windows.
#
# FILECODE_SQLITE_DEBIAN_VERSION is the Debian version of the SQLite used,
# FILECODE_SQLITE_UPSTREAM_VERSION its upstream part, which sqlite3.h's
# SQLITE_VERSION must be (tests/sqlite_test.cpp checks it).
add_library(filecode_sqlite INTERFACE)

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

  add_library(filecode_sqlite_amalgamation STATIC ${FILECODE_SQLITE_SOURCE}/sqlite3.c)
  # As few options as will do, so that this SQLite behaves as Debian's does
  # wherever the cache could tell; what the cache wants of a connection
  # (synchronous, double-quoted strings) it sets itself, the same on every
  # platform.
  target_compile_definitions(filecode_sqlite_amalgamation PRIVATE
    # Serialized, as Debian's: a connection may be used from several threads.
    SQLITE_THREADSAFE=1
    # A name starting with "file:" is a URI, as in Debian's library, so that
    # a path means the same on every platform.
    SQLITE_USE_URI=1
    # Nothing here loads SQLite extensions; without this, SQL could make the
    # program load a DLL.
    SQLITE_OMIT_LOAD_EXTENSION)
  target_include_directories(filecode_sqlite SYSTEM INTERFACE ${FILECODE_SQLITE_SOURCE})
  target_link_libraries(filecode_sqlite INTERFACE filecode_sqlite_amalgamation)
  set(sqlite_how "built from Debian's source package sqlite3 ${FILECODE_SQLITE_DEBIAN_VERSION}")
else()
  if(FILECODE_STATIC_TOOL OR " ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
    # FindSQLite3 keeps a library it is given, and would prefer the shared one.
    find_library(FILECODE_SQLITE_ARCHIVE NAMES libsqlite3.a)
    if(FILECODE_SQLITE_ARCHIVE)
      set(SQLite3_LIBRARY ${FILECODE_SQLITE_ARCHIVE})
    endif()
    set(sqlite_static ON)
  endif()
  find_package(SQLite3 QUIET)
  if(NOT SQLite3_FOUND OR (sqlite_static AND NOT FILECODE_SQLITE_ARCHIVE))
    message(FATAL_ERROR "SQLite is missing: tools/setup.sh build installs libsqlite3-dev")
  endif()
  target_link_libraries(filecode_sqlite INTERFACE SQLite::SQLite3)
  if(sqlite_static)
    # The archive's own needs; its threads and dlopen are in the C library.
    target_link_libraries(filecode_sqlite INTERFACE m)
  endif()
  set(sqlite_version ${SQLite3_VERSION})

  # The Debian package the library came from: the sysroot's list, or dpkg.
  file(REAL_PATH ${SQLite3_LIBRARY} library)
  set(in_sysroot OFF)
  if(FILECODE_SYSROOT)
    cmake_path(IS_PREFIX FILECODE_SYSROOT "${library}" in_sysroot)
  endif()
  if(in_sysroot)
    file(STRINGS ${FILECODE_SYSROOT}/.packages package_line REGEX "^Package: libsqlite3-dev ")
    if(package_line MATCHES " Version: ([^ ]+)")
      set(FILECODE_SQLITE_DEBIAN_VERSION ${CMAKE_MATCH_1})
    endif()
    set(package libsqlite3-dev:${FILECODE_DEBIAN_ARCH})
  else()
    execute_process(COMMAND dpkg-query -S ${library}
      OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE ":[^:]*$" "" package "${owner}")
    if(package)
      execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
        OUTPUT_VARIABLE FILECODE_SQLITE_DEBIAN_VERSION ERROR_QUIET)
    endif()
  endif()
  if(sqlite_static)
    set(sqlite_how "static archive")
  else()
    set(sqlite_how "shared library")
  endif()
  if(FILECODE_SQLITE_DEBIAN_VERSION)
    string(APPEND sqlite_how " of Debian's ${package} ${FILECODE_SQLITE_DEBIAN_VERSION}")
  else()
    string(APPEND sqlite_how ", not from a Debian package")
  endif()
  string(APPEND sqlite_how ": ${library}")
endif()

if(FILECODE_SQLITE_DEBIAN_VERSION)
  # Without the epoch and the Debian revision.
  string(REGEX REPLACE "^[0-9]+:|-[^-]*$" "" FILECODE_SQLITE_UPSTREAM_VERSION
    "${FILECODE_SQLITE_DEBIAN_VERSION}")
endif()
message(STATUS "SQLite ${sqlite_version}, ${sqlite_how}")
