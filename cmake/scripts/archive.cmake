# cmake -DBUILD_DIR=<build> -DNAME=<name> -DCOMPONENTS=<c,...> -DFORMAT=tar.gz|zip
#       -DOUT_DIR=<folder> -DCHANGELOG=<debian/changelog> [-DSTRIP=<strip>]
#       -P archive.cmake
#
# Packs install components into OUT_DIR/NAME.FORMAT, one top folder NAME
# inside, the same bytes from every build: members sorted, owned by root,
# modes 755 or 644, stamped with SOURCE_DATE_EPOCH (by default the
# changelog's date, as dpkg-buildpackage stamps the .debs).
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS ${CHANGELOG} trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
  execute_process(COMMAND date -u -d "${date}" +%s OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

set(stage ${OUT_DIR}/stage)
file(REMOVE_RECURSE ${stage})
string(REPLACE "," ";" COMPONENTS "${COMPONENTS}")
foreach(component IN LISTS COMPONENTS)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component}
    --prefix ${stage}/${NAME} --strip OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# --strip leaves static archives alone; strip them as Debian's tools do.
file(GLOB_RECURSE archives ${stage}/*.a)
list(FILTER archives EXCLUDE REGEX "\\.dll\\.a$")
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${STRIP} --strip-debug --remove-section=.comment
    --remove-section=.note --enable-deterministic-archives ${archive} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(out ${OUT_DIR}/${NAME}.${FORMAT})
file(REMOVE ${out})
if(FORMAT STREQUAL "tar.gz")
  execute_process(
    COMMAND tar --sort=name --owner=root:0 --group=root:0 --mode=u=rwX,go=rX
      --mtime=@$ENV{SOURCE_DATE_EPOCH} --format=gnu -C ${stage} -cf - ${NAME}
    COMMAND gzip -9n
    OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
else()
  # strip-nondeterminism sorts the members and fixes their times, modes and
  # extra fields, all of which cmake -E tar takes from the disk.
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${out} --format=zip ${NAME}
    WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND strip-nondeterminism --type zip --timestamp $ENV{SOURCE_DATE_EPOCH}
    ${out} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "wrote ${out}")
