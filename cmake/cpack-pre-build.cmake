# Run by cpack on the staged files, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS).
#
# Directories that the install rules create along the way get the packager's
# umask, whatever CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS says, and CPack
# packs the modes it finds. Every directory is set to 755 here, so a packager
# with umask 077 makes the same package as one with 022.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

# CPack strips programs and shared libraries but not static archives: strip
# their debug information and the compiler's notes the way Debian's tools do,
# keeping every symbol a program links against, with a deterministic archive.
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_DIRECTORY}/*.a")
list(FILTER archives EXCLUDE REGEX "\\.dll\\.a$")  # import libraries hold no code
foreach(archive IN LISTS archives)
  execute_process(
    COMMAND ${CPACK_FILECODE_STRIP} --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives ${archive}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not strip ${archive}")
  endif()
endforeach()
