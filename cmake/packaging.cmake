# What gets installed, and the packages made of it: on Windows a zip holding
# the program, the README, the licence and the manual as plain text side by
# side; elsewhere a .deb and a .tar.gz in the usual Unix layout, with the
# metadata Debian asks for (lintian has no error or warning for the .deb).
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

if(WIN32)
  # Windows has no man, so the zip carries the page rendered as plain ASCII
  # text. groff's warnings fail the build.
  find_program(FILECODE_GROFF groff REQUIRED)
  set(manual_text ${CMAKE_CURRENT_BINARY_DIR}/filecode.1.txt)
  add_custom_command(OUTPUT ${manual_text}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${FILECODE_GROFF} -DIN=${manual_source} -DOUT=${manual_text}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/render-manual.cmake
    DEPENDS ${manual_source} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/render-manual.cmake
    COMMENT "Rendering the manual page as plain text" VERBATIM)
  add_custom_target(filecode_manual ALL DEPENDS ${manual_text})

  install(TARGETS filecode RUNTIME DESTINATION .)
  install(FILES README.md LICENSE ${manual_text} DESTINATION .)
else()
  include(GNUInstallDirs)
  # Debian wants the manual and the changelog compressed with gzip -9n: the
  # -n leaves the file's name and time out, so the bytes depend on the text
  # alone.
  set(manual_gz ${CMAKE_CURRENT_BINARY_DIR}/filecode.1.gz)
  set(changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb/changelog)
  set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${manual_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${manual_source} ${CMAKE_CURRENT_BINARY_DIR}/filecode.1
    COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/filecode.1
    DEPENDS ${manual_source} VERBATIM)
  add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${changelog_source} ${CMAKE_CURRENT_BINARY_DIR}/changelog
    COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/changelog
    DEPENDS ${changelog_source} VERBATIM)
  add_custom_target(filecode_manual ALL DEPENDS ${manual_gz} ${changelog_gz})

  # The changelog's newest entry names the version being packaged.
  file(STRINGS ${changelog_source} changelog_top LIMIT_COUNT 1)
  if(NOT changelog_top MATCHES "^filecode \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/deb/changelog does not begin with an entry for "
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
  configure_file(packaging/deb/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)

  install(TARGETS filecode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Dropped from the .tar.gz again by cmake/cpack-post-build.cmake.
  install(FILES packaging/deb/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME filecode)
endif()

set(CPACK_PACKAGE_NAME filecode)
set(CPACK_PACKAGE_VENDOR "filecode")
set(CPACK_PACKAGE_CONTACT "${FILECODE_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "print the SHA-1 or CRC-64/XZ code of a file as a one-line JSON object")
set(CPACK_PACKAGE_DESCRIPTION [[
filecode reads one file from start to end and writes its code to standard
output as a JSON object on a single line: either the SHA-1 digest as 40
upper-case hexadecimal digits, or the CRC-64/XZ as an unsigned decimal
number. When no code can be produced (an unknown code name, a file that
cannot be read) the code is empty, so a calling program reads one line and
never has to parse messages.

The file is read through a fixed 32 KiB buffer, whatever its size. On x86-64
and 64-bit ARM the digests run on the SHA-1 and carry-less multiplication
instructions where the processor has them.]])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-pre-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-post-build.cmake)
# Read by those two scripts when cpack runs.
set(CPACK_FILECODE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
find_package(Python3 QUIET COMPONENTS Interpreter)
set(CPACK_FILECODE_PYTHON "${Python3_EXECUTABLE}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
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
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # A static program needs nothing at run time; a dynamic one has its
  # libraries worked out by dpkg-shlibdeps.
  if(NOT FILECODE_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)
