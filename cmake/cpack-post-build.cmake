# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
#
# The .deb's file tree comes out of CPack in a fixed form already (sorted,
# owned by root, stamped with SOURCE_DATE_EPOCH), but its three ar members
# carry the modes the packager's umask gave them. The .tar.gz and the .zip
# take their order from the staging directory as the file system lists it,
# and their owners from whoever ran cpack. So the .tar.gz and the .zip are
# written again with sorted members, root as the owner, fixed modes and the
# same time, and the .deb's ar headers get fixed modes. The library's zip gets
# its own name for its top folder, where CPack gives every zip the tool's.
#
# The shared library's .deb gets two things CPack 3.25 cannot give it: the
# Multi-Arch field, and no maintainer scripts. CPack writes a postinst and a
# postrm that run ldconfig for any library under /usr/lib; Debian has the
# package activate the ldconfig trigger instead (its control archive carries
# the triggers file), and lintian warns about the scripts.
if(NOT CPACK_FILECODE_PYTHON)
  message(FATAL_ERROR "python3 is needed to write the packages in their fixed form "
    "(tools/setup.sh packages installs it)")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(options)
  if(package MATCHES "\\.tar\\.gz$")
    # The lintian override means something only inside the .deb.
    set(options --drop share/lintian/)
  elseif(package MATCHES "/(libfilecode-[^/]*)\\.zip$")
    set(options --top ${CMAKE_MATCH_1})
  elseif(package MATCHES "/${CPACK_FILECODE_LIBRARY_PACKAGE}_[^/]*\\.deb$")
    set(options --control-field "Multi-Arch: same" --drop-control postinst --drop-control postrm)
  elseif(NOT package MATCHES "\\.(zip|deb)$")
    continue()
  endif()
  execute_process(
    COMMAND ${CPACK_FILECODE_PYTHON} ${CPACK_FILECODE_SOURCE_DIR}/cmake/repack-archive.py
      ${options} ${package}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not rewrite ${package} in its fixed form")
  endif()
endforeach()
