# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DLIBDIR=<lib dir, relative>
#       -DC_COMPILER=... -DGENERATOR=... -DMAKE_PROGRAM=... [-DTOOLCHAIN_FILE=...]
#       [-DRUN_PREFIX=<emulator command>] [-DPKG_CONFIG=<pkg-config>]
#       [-DZIP_NAME=<library zip file name>]
#       -P check_consumer.cmake
#
# A C program built against the library as a user would get it, after moving
# it to another folder: the tree `cmake --install` makes or, with ZIP_NAME,
# the library's zip as the archives target makes it, unpacked. The program (tests/consumer)
# is built with the CMake package, once with each target, and with
# pkg-config, once against the shared library and once fully static; each
# of the four must then pass its checks, run through RUN_PREFIX where the
# build's programs run under an emulator.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The library as a user gets it, first where it was put, then moved.
if(ZIP_NAME)
  run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target archives)
  file(ARCHIVE_EXTRACT INPUT ${BUILD_DIR}/packages/${ZIP_NAME}.zip DESTINATION ${WORK_DIR}/unpacked)
  file(RENAME ${WORK_DIR}/unpacked/${ZIP_NAME} ${WORK_DIR}/moved)
else()
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
  file(RENAME ${WORK_DIR}/installed ${WORK_DIR}/moved)
endif()
set(prefix ${WORK_DIR}/moved)

# With the CMake package. filecode_DIR names the package's folder, which a
# cross toolchain's find root would otherwise keep find_package from seeing.
# The toolchain's linker flags (which make this project's own programs
# static) are left out: the consumer links as a user's program would.
set(toolchain)
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cmake -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} ${toolchain}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS= -Dfilecode_DIR=${prefix}/${LIBDIR}/cmake/filecode)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
set(programs ${WORK_DIR}/cmake/consumer_shared ${WORK_DIR}/cmake/consumer_static)

# With pkg-config, as a Makefile would use it.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
  foreach(kind shared static)
    set(static_flags)
    if(kind STREQUAL "static")
      set(static_flags --static)
    endif()
    execute_process(COMMAND ${PKG_CONFIG} ${static_flags} --cflags --libs filecode
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "static")
      list(APPEND flags -static)  # the archives alone, the C++ runtime's included
    endif()
    run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/tests/consumer/consumer.c
      ${flags} -o ${WORK_DIR}/consumer_pkg_config_${kind})
    list(APPEND programs ${WORK_DIR}/consumer_pkg_config_${kind})
  endforeach()
endif()

file(WRITE ${WORK_DIR}/digits "123456789")
set(digits ${WORK_DIR}/digits)
if(ZIP_NAME)
  # The programs run under Wine, which sees this file system as drive Z:, and
  # find their DLL beside them, as on Windows.
  string(REPLACE "/" "\\" digits "Z:${digits}")
  file(COPY ${prefix}/bin/libfilecode-1.dll DESTINATION ${WORK_DIR})
else()
  set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
endif()
foreach(program IN LISTS programs)
  if(ZIP_NAME)
    string(APPEND program .exe)
  endif()
  execute_process(COMMAND ${RUN_PREFIX} ${program} ${digits}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  message(STATUS "${program}: ${output}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} failed (${status})")
  endif()
endforeach()
