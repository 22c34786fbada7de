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
    file(STRINGS ${CPACK_FILECODE_SOURCE_DIR}/packaging/deb/changelog trailer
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
