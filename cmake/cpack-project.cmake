# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
#
# CPack stamps every file in a .deb, .tar.gz or .zip with SOURCE_DATE_EPOCH
# when it is set, and the rewritten archives (cpack-post-build.cmake) use it
# too. It is the time of the last commit, so that two builds of one commit
# give the same bytes; without git, the date of the changelog's newest entry.
# A value already in the environment wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C ${CPACK_FILECODE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS ${CPACK_FILECODE_SOURCE_DIR}/packaging/debian/changelog trailer
      REGEX "^ -- .*>  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
    execute_process(
      COMMAND date -u -d "${date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no commit time and no changelog date to stamp the packages with")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# Archives keep one top folder named like the archive, components or not.
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
# The .tar.gz is the tool's alone, laid out as it always was; the library is
# packaged for Linux as .debs only.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL tool)
endif()
# A .deb per component; the Windows zips group the library's two components.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_GROUPING IGNORE)
endif()

# The shared library's package depends on the C library, at the newest symbol
# version the library uses: the rule by which glibc versions its symbols and
# Debian's libc6 symbols file alike. (dpkg-shlibdeps would find the same, but
# only for the machine's own architecture; this works for cross builds too.
# With the C++ runtime linked in, the C library is all it needs.)
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_FILECODE_SHARED_LIBRARY)
  execute_process(
    COMMAND ${CPACK_FILECODE_OBJDUMP} -T ${CPACK_FILECODE_SHARED_LIBRARY}
    OUTPUT_VARIABLE dynamic_symbols RESULT_VARIABLE failed)
  string(REGEX MATCHALL "\\(GLIBC_[0-9.]+\\)" glibc_versions "${dynamic_symbols}")
  string(REGEX REPLACE "[()]|GLIBC_" "" glibc_versions "${glibc_versions}")
  if(failed OR NOT glibc_versions)
    message(FATAL_ERROR "cannot tell which C library ${CPACK_FILECODE_SHARED_LIBRARY} needs")
  endif()
  list(SORT glibc_versions COMPARE NATURAL ORDER DESCENDING)
  list(GET glibc_versions 0 newest)
  execute_process(
    COMMAND ${CPACK_FILECODE_OBJDUMP} -p ${CPACK_FILECODE_SHARED_LIBRARY}
    OUTPUT_VARIABLE headers)
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  string(REGEX REPLACE "NEEDED +" "" needed "${needed}")
  list(FILTER needed EXCLUDE REGEX "^(libc\\.so\\.6|ld[-a-z0-9_]*\\.so\\.[0-9]+)$")
  if(needed)
    message(FATAL_ERROR "${CPACK_FILECODE_SHARED_LIBRARY} needs ${needed} besides the C "
      "library; package it from a build with FILECODE_STATIC on")
  endif()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()
