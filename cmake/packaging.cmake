# What gets installed, and the packages made of it. Three install components:
# `tool` (the program and its manual), `library` (what programs that use
# libfilecode need at run time) and `development` (what building against it
# needs; cmake/library.cmake installs the libraries themselves).
#
# - Linux: a .deb per component, with the metadata Debian asks for (lintian
#   has no error or warning for them): filecode, libfilecode1 and
#   libfilecode-dev; and a .tar.gz of the tool in the usual Unix layout.
# - Windows: a zip of the tool (the program, the README, the licence and the
#   manual as plain text side by side) and a zip of the library (bin/, lib/,
#   include/ and the same documents).
#
# Every package is reproducible to the byte (tools/reproducible.sh checks it):
# file times are the last commit's (cmake/cpack-project.cmake), the gzip
# streams carry no name or time, the staged directories get fixed modes
# (cmake/cpack-pre-build.cmake), and whatever else CPack takes from the disk
# (the order of the .tar.gz and .zip members, their owners, the modes of the
# .deb's ar members) is written again in a fixed form
# (cmake/cpack-post-build.cmake).

set(FILECODE_DEB_MAINTAINER "filecode developers <filecode@packages.invalid>" CACHE STRING
  "Maintainer field of the .deb; set a real address when publishing packages")

set(manual_source ${CMAKE_CURRENT_SOURCE_DIR}/docs/filecode.1)
set(library_manual_source ${CMAKE_CURRENT_SOURCE_DIR}/docs/libfilecode.3)
set(FILECODE_LIBRARY_PACKAGE libfilecode${FILECODE_ABI_VERSION})

if(WIN32)
  # Windows has no man, so the zip carries the page rendered as plain ASCII
  # text. groff's warnings fail the build.
  find_program(FILECODE_GROFF groff REQUIRED)
  set(manual_texts)
  foreach(page IN ITEMS ${manual_source} ${library_manual_source})
    get_filename_component(name ${page} NAME)
    set(text ${CMAKE_CURRENT_BINARY_DIR}/${name}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${FILECODE_GROFF} -DIN=${page} -DOUT=${text}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/render-manual.cmake
      DEPENDS ${page} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/render-manual.cmake
      COMMENT "Rendering ${name} as plain text" VERBATIM)
    list(APPEND manual_texts ${text})
  endforeach()
  add_custom_target(filecode_manual ALL DEPENDS ${manual_texts})

  install(TARGETS filecode RUNTIME DESTINATION . COMPONENT tool)
  install(FILES README.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/filecode.1.txt DESTINATION .
    COMPONENT tool)
  install(FILES README.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/libfilecode.3.txt DESTINATION .
    COMPONENT development)
else()
  include(GNUInstallDirs)
  # Debian wants the manual and the changelog compressed with gzip -9n: the
  # -n leaves the file's name and time out, so the bytes depend on the text
  # alone.
  set(changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog)
  set(gzipped)
  foreach(source IN ITEMS ${manual_source} ${library_manual_source} ${changelog_source})
    get_filename_component(name ${source} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND gzip -9nf ${copy}
      DEPENDS ${source} VERBATIM)
    list(APPEND gzipped ${copy}.gz)
  endforeach()
  add_custom_target(filecode_manual ALL DEPENDS ${gzipped})
  set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

  # The changelog's newest entry names the version being packaged.
  file(STRINGS ${changelog_source} changelog_top LIMIT_COUNT 1)
  if(NOT changelog_top MATCHES "^filecode \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog does not begin with an entry for "
      "${PROJECT_VERSION}: ${changelog_top}")
  endif()

  # The machine-readable copyright file, made from LICENSE so the two cannot
  # drift apart: the licence text becomes the continuation lines of its
  # License field, a blank line becoming " .".
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE license)
  if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c)\" line followed by the licence text")
  endif()
  set(FILECODE_COPYRIGHT "${CMAKE_MATCH_1}")
  string(REPLACE "\n" "\n " FILECODE_LICENSE_TEXT " ${CMAKE_MATCH_2}")
  # Twice on purpose: matches cannot overlap, so of two blank lines in a row
  # one pass marks only the first; the second pass marks the rest.
  string(REPLACE "\n \n" "\n .\n" FILECODE_LICENSE_TEXT "${FILECODE_LICENSE_TEXT}")
  string(REPLACE "\n \n" "\n .\n" FILECODE_LICENSE_TEXT "${FILECODE_LICENSE_TEXT}")
  configure_file(packaging/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)

  install(TARGETS filecode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES README.md ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/filecode.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  # Dropped from the .tar.gz again by cmake/cpack-post-build.cmake.
  install(FILES packaging/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME filecode COMPONENT tool)
  # Every Debian package carries its own copyright file and changelog.
  set(library_components library development)
  set(library_packages ${FILECODE_LIBRARY_PACKAGE} libfilecode-dev)
  foreach(component package IN ZIP_LISTS library_components library_packages)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog_gz}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libfilecode.3.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endif()

set(CPACK_PACKAGE_NAME filecode)
set(CPACK_PACKAGE_VENDOR "filecode")
set(CPACK_PACKAGE_CONTACT "${FILECODE_DEB_MAINTAINER}")
# Each package's description starts with its own summary line. (With
# CPACK_PACKAGE_DESCRIPTION_SUMMARY set, CPack would put the tool's summary on
# top of every package's description.)
set(tool_summary "print the SHA-1 or CRC-64/XZ code of a file as a one-line JSON object")
set(tool_description [[
filecode reads one file from start to end and writes its code to standard
output as a JSON object on a single line: either the SHA-1 digest as 40
upper-case hexadecimal digits, or the CRC-64/XZ as an unsigned decimal
number. When no code can be produced (an unknown code name, a file that
cannot be read) the code is empty, so a calling program reads one line and
never has to parse messages.

The file is read through a fixed 32 KiB buffer, whatever its size. On x86-64
and 64-bit ARM the digests run on the SHA-1 and carry-less multiplication
instructions where the processor has them.]])
set(library_description [[
libfilecode computes the codes the filecode tool prints, inside the calling
program: the SHA-1 digest of a whole file as 40 upper-case hexadecimal
digits, or its CRC-64/XZ as an unsigned decimal number, and both digests
over bytes in memory. On x86-64 and 64-bit ARM they run on the SHA-1 and
carry-less multiplication instructions where the processor has them.]])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-pre-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-post-build.cmake)
# Read by those scripts when cpack runs.
set(CPACK_FILECODE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_FILECODE_OBJDUMP ${CMAKE_OBJDUMP})
set(CPACK_FILECODE_STRIP ${CMAKE_STRIP})
set(CPACK_FILECODE_LIBRARY_PACKAGE ${FILECODE_LIBRARY_PACKAGE})
set(CPACK_FILECODE_SHARED_LIBRARY
  ${CMAKE_CURRENT_BINARY_DIR}/libfilecode.so.${PROJECT_VERSION})
find_package(Python3 QUIET COMPONENTS Interpreter)
set(CPACK_FILECODE_PYTHON "${Python3_EXECUTABLE}")

set(CPACK_COMPONENTS_ALL tool library development)
set(CPACK_COMPONENT_LIBRARY_GROUP libfilecode)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP libfilecode)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
if(WIN32)
  # The tool's zip as it has always been, and the library's beside it; both
  # with the version, and both with one top folder named like the zip.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_TOOL_FILE_NAME filecode-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_ARCHIVE_LIBFILECODE_FILE_NAME libfilecode-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
else()
  set(CPACK_GENERATOR DEB TGZ)
  # Named for the target, not for the machine that packs: a cross build's
  # packages are for its target's architecture.
  if(FILECODE_ARCH STREQUAL "x86_64")
    set(deb_arch amd64)
  elseif(FILECODE_ARCH STREQUAL "aarch64")
    set(deb_arch arm64)
  else()
    set(deb_arch ${FILECODE_ARCH})
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  set(CPACK_SYSTEM_NAME Linux-${deb_arch})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)  # libfilecode-dev (= version)

  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME filecode)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "${tool_summary}\n${tool_description}")
  # A static program needs nothing at run time; a dynamic one has its
  # libraries worked out by dpkg-shlibdeps.
  if(NOT FILECODE_STATIC)
    set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  endif()

  # The shared library's package: the shlibs file comes from its SONAME, the
  # symbols file from the export list, and the dependency on the C library
  # from the library itself when cpack runs (cmake/cpack-project.cmake).
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${FILECODE_LIBRARY_PACKAGE})
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "SHA-1 and CRC-64/XZ codes of files (shared library)
${library_description}

This package holds the shared library.")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # Each function with the version that added it; the version node with the
  # first version of this SONAME.
  set(symbols)
  foreach(name since IN ZIP_LISTS FILECODE_EXPORTS FILECODE_EXPORTS_SINCE)
    list(APPEND symbols "${name}@FILECODE_${FILECODE_ABI_VERSION} ${since}")
  endforeach()
  set(first_version ${FILECODE_EXPORTS_SINCE})
  list(SORT first_version COMPARE NATURAL)
  list(GET first_version 0 first_version)
  list(PREPEND symbols
    "FILECODE_${FILECODE_ABI_VERSION}@FILECODE_${FILECODE_ABI_VERSION} ${first_version}")
  list(SORT symbols)
  list(JOIN symbols "\n " symbols)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/symbols CONTENT
"libfilecode.so.${FILECODE_ABI_VERSION} ${FILECODE_LIBRARY_PACKAGE} #MINVER#
* Build-Depends-Package: libfilecode-dev
 ${symbols}
")
  # The ldconfig trigger, which Debian prefers to maintainer scripts.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/triggers CONTENT
    "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/deb/symbols ${CMAKE_CURRENT_BINARY_DIR}/deb/triggers)
  # Those two files get the modes Debian prescribes, not the packager's umask.
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libfilecode-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "SHA-1 and CRC-64/XZ codes of files (development files)
${library_description}

This package holds the header, the static library, the CMake package,
the pkg-config file and the manual page libfilecode(3).")
endif()
include(CPack)
