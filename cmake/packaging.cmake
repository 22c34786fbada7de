# The programs' install rules, and the archives made of the install components:
# `tool` (filecode and filecodes, and their manuals), `library` and `development` (the
# libraries' parts, installed by cmake/library.cmake), and `archive`, the
# documents only the .tar.gz carries. The .debs come from packaging/debian.
#
# `--target archives` writes build/<preset>/packages/: on Linux the tool's
# .tar.gz; on Windows the tool's zip (the two programs, the README, the
# licence and the manuals as plain text side by side) and the library's
# (bin/, lib/, include/ and the same documents). packaging/reprotest.sh
# checks that two builds give the same bytes. cmake/scripts/archive.cmake
# packs them, not CPack: CMake 3.25's CPack cannot give the members a fixed
# order, owner and time, which reproducible archives need.

set(manual_source ${CMAKE_CURRENT_SOURCE_DIR}/docs/filecode.1)
set(many_manual_source ${CMAKE_CURRENT_SOURCE_DIR}/docs/filecodes.1)
set(library_manual_source ${CMAKE_CURRENT_SOURCE_DIR}/docs/libfilecode.3)
set(changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog)

if(WIN32)
  # Windows has no man, so the zips carry the pages rendered as plain ASCII
  # text. groff's warnings fail the build.
  find_program(FILECODE_GROFF groff REQUIRED)
  set(manual_texts)
  foreach(page IN ITEMS ${manual_source} ${many_manual_source} ${library_manual_source})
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

  install(TARGETS filecode filecodes RUNTIME DESTINATION . COMPONENT tool)
  install(FILES README.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/filecode.1.txt
    ${CMAKE_CURRENT_BINARY_DIR}/filecodes.1.txt DESTINATION . COMPONENT tool)
  install(FILES README.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/libfilecode.3.txt DESTINATION .
    COMPONENT development)
else()
  # The pages go in compressed with gzip -9n, as Debian keeps them: -n leaves
  # the file's name and time out of the bytes.
  set(gzipped)
  foreach(source IN ITEMS ${manual_source} ${many_manual_source} ${library_manual_source}
      ${changelog_source})
    get_filename_component(name ${source} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND gzip -9nf ${copy}
      DEPENDS ${source} VERBATIM)
    list(APPEND gzipped ${copy}.gz)
  endforeach()
  add_custom_target(filecode_manual ALL DEPENDS ${gzipped})

  install(TARGETS filecode filecodes RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/filecode.1.gz ${CMAKE_CURRENT_BINARY_DIR}/filecodes.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libfilecode.3.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  install(FILES README.md packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT archive EXCLUDE_FROM_ALL)
endif()

# Each archive: its name, then its components.
if(WIN32)
  set(FILECODE_ARCHIVES
    "filecode-${PROJECT_VERSION}-windows-x86_64.zip tool"
    "libfilecode-${PROJECT_VERSION}-windows-x86_64.zip library development")
else()
  set(deb_arch ${FILECODE_ARCH})
  if(FILECODE_ARCH STREQUAL "x86_64")
    set(deb_arch amd64)
  elseif(FILECODE_ARCH STREQUAL "aarch64")
    set(deb_arch arm64)
  endif()
  set(FILECODE_ARCHIVES "filecode-${PROJECT_VERSION}-Linux-${deb_arch}.tar.gz tool archive")
endif()
set(archive_commands)
foreach(archive IN LISTS FILECODE_ARCHIVES)
  separate_arguments(archive UNIX_COMMAND "${archive}")
  list(POP_FRONT archive file)
  string(REGEX MATCH "^(.*)\\.(tar\\.gz|zip)$" _ ${file})
  list(JOIN archive , components)
  list(APPEND archive_commands COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DNAME=${CMAKE_MATCH_1} -DFORMAT=${CMAKE_MATCH_2} -DCOMPONENTS=${components}
    -DOUT_DIR=${CMAKE_BINARY_DIR}/packages -DCHANGELOG=${changelog_source}
    -DSTRIP=${CMAKE_STRIP} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/archive.cmake)
endforeach()
add_custom_target(archives ${archive_commands} VERBATIM)
add_dependencies(archives filecode filecodes filecode_shared filecode_static filecode_manual)
# The cache of codes, where SQLite was found, installs into the library's
# components too (the Windows library's zip).
if(TARGET filecode_cache_shared)
  add_dependencies(archives filecode_cache_shared filecode_cache_static)
endif()
