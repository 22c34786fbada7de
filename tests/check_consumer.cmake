# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DLIBDIR=<lib dir, relative>
#       -DC_COMPILER=... -DGENERATOR=... -DMAKE_PROGRAM=... [-DTOOLCHAIN_FILE=...]
#       [-DRUN_PREFIX=<emulator command>] [-DTARGET_LIBRARY_DIR=<emulated C library's folder>]
#       [-DTARGET_LINK_DIR=<folder of the target's libraries the installed ones need>]
#       [-DPKG_CONFIG=<pkg-config>]
#       [-DZIP_NAME=<library zip file name>]
#       -DEXAMPLES_DIR=<examples folder, relative to the prefix>
#       -P check_consumer.cmake
#
# A C program built against the library as a user would get it, after moving
# it to another folder: the tree `cmake --install` makes or, with ZIP_NAME,
# the library's zip as the archives target makes it, unpacked. The program
# (tests/consumer) is built with the CMake package, once with each target,
# with pkg-config, once against the shared library and once fully static, and
# with the C compiler given nothing but the header's folder and the static
# archive (the library needs nothing of the C++ runtime); each must then pass
# its checks, run through RUN_PREFIX where the build's programs run under an
# emulator.
# Then the installed examples are built with the CMake package and each run
# on cases whose output is known.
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
      list(APPEND flags -static)  # the archives alone
    endif()
    run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/tests/consumer/consumer.c
      ${flags} -o ${WORK_DIR}/consumer_pkg_config_${kind})
    list(APPEND programs ${WORK_DIR}/consumer_pkg_config_${kind})
  endforeach()
endif()

# The archive alone, as a Makefile without pkg-config would name it. On
# Windows the program is linked statically too, so it needs no DLL but the
# system's.
set(archive_flags)
if(ZIP_NAME)
  set(archive_flags -static)
endif()
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/tests/consumer/consumer.c
  -I${prefix}/include ${prefix}/${LIBDIR}/libfilecode.a ${archive_flags}
  -o ${WORK_DIR}/consumer_archive)
list(APPEND programs ${WORK_DIR}/consumer_archive)

file(WRITE ${WORK_DIR}/digits "123456789")
set(digits ${WORK_DIR}/digits)
if(ZIP_NAME)
  # The programs run under Wine, which sees this file system as drive Z:, and
  # find their DLL beside them, as on Windows.
  string(REPLACE "/" "\\" digits "Z:${digits}")
  file(COPY ${prefix}/bin/libfilecode-1.dll DESTINATION ${WORK_DIR})
else()
  # Under qemu -L the loader is the cross C library's own, but its search path
  # is the host's: where the target's multiarch C library is installed too (as
  # it is for the arm64 .debs), it loads that libc.so.6, another build than
  # its own, and the two hang at the first thread. Its own folder on the
  # library path, searched before the host's, keeps the pair together.
  set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
  if(TARGET_LIBRARY_DIR)
    set(ENV{LD_LIBRARY_PATH} "$ENV{LD_LIBRARY_PATH}:${TARGET_LIBRARY_DIR}")
  endif()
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

# The examples as installed, built as a user would build them; on a target
# system the libraries the installed ones need would be where its linker
# looks.
set(link_flags)
if(TARGET_LINK_DIR)
  set(link_flags -Wl,-rpath-link,${TARGET_LINK_DIR})
endif()
run(${CMAKE_COMMAND} -S ${prefix}/${EXAMPLES_DIR} -B ${WORK_DIR}/examples -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} ${toolchain}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=${link_flags}
  -Dfilecode_DIR=${prefix}/${LIBDIR}/cmake/filecode)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples)

# Each case: the example, its arguments separated by commas (@DIGITS@ the file of nine digits,
# @LETTERS@ one holding "abc", @WIDE@ one whose name no ANSI code page
# spells, @FOLDER@ a folder), the file for its standard input, whether it
# must succeed, and the regular expressions its output must all match.
# Standard error comes unbuffered, standard output at exit, so where the
# two mix a pattern leaves room for the other's lines.
set(sha1_digits F7C3BC1D808E04732ADF679965CCC34CA7AE3441)
set(crc64_digits 11051210869376104954)
set(sha1_letters A9993E364706816ABA3E25717850C26C9CD0D89D)
set(cases
  "file_codes|@DIGITS@||0|^${sha1_digits} ${crc64_digits}  "
  "file_codes|@DIGITS@.absent||1|cannot be opened"
  # A file that fails between two that do not: each code stays beside its
  # own name, in the command line's order, and the failure is told for its
  # own name alone.
  "batch_file_codes|@DIGITS@,@DIGITS@.absent,@LETTERS@||1\
|${sha1_digits}  [^\r\n]*digits\r?\n(.*\n)?${sha1_letters}  [^\r\n]*letters\r?\n\
|digits\\.absent: the file cannot be opened\r?\n"
  "stdin_digests||${WORK_DIR}/digits|0|^sha1  ${sha1_digits}\r?\ncrc64 ${crc64_digits}\r?\n$"
  # A list on standard input, its codes in its order, the failure told for
  # its own name.
  "ordered_codes||${WORK_DIR}/list|1\
|${sha1_letters}  [^\r\n]*letters\r?\n(.*\n)?${sha1_digits}  [^\r\n]*digits\r?\n(.*\n)?${sha1_letters}  \
|digits\\.absent: the file cannot be opened")
if(ZIP_NAME)
  list(APPEND cases "windows_wide|@WIDE@,@DIGITS@||0|^${sha1_digits}\r?\n${sha1_digits}\r?\n$")
  file(COPY ${prefix}/bin/libfilecode-1.dll DESTINATION ${WORK_DIR}/examples)
else()
  list(APPEND cases "checked_file|@DIGITS@||0|^${sha1_digits}  "
    "checked_file|@FOLDER@||1|not a regular file")
  find_program(MKFIFO mkfifo)
  if(MKFIFO)
    run(${MKFIFO} ${WORK_DIR}/fifo)
    list(APPEND cases "checked_file|${WORK_DIR}/fifo||1|not a regular file")
  endif()
endif()
set(wide_name "Ꭰ-ÿ-Ж.txt")  # Cherokee, Latin-1, Cyrillic
file(WRITE ${WORK_DIR}/${wide_name} "123456789")
set(wide ${WORK_DIR}/${wide_name})
file(WRITE ${WORK_DIR}/letters "abc")
set(letters ${WORK_DIR}/letters)
set(folder ${WORK_DIR})
if(ZIP_NAME)
  string(REPLACE "/" "\\" wide "Z:${wide}")
  string(REPLACE "/" "\\" letters "Z:${letters}")
  string(REPLACE "/" "\\" folder "Z:${folder}")
endif()
file(WRITE ${WORK_DIR}/list "${letters}\n${digits}\n${digits}.absent\n${letters}\n")
# Wine spells the arguments in UTF-16 from the locale's encoding.
set(ENV{LC_ALL} C.UTF-8)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 example)
  list(GET fields 1 arguments)
  list(GET fields 2 input)
  list(GET fields 3 expected_status)
  list(SUBLIST fields 4 -1 expected_outputs)
  string(REPLACE "," ";" arguments "${arguments}")
  string(REPLACE "@DIGITS@" "${digits}" arguments "${arguments}")
  string(REPLACE "@WIDE@" "${wide}" arguments "${arguments}")
  string(REPLACE "@LETTERS@" "${letters}" arguments "${arguments}")
  string(REPLACE "@FOLDER@" "${folder}" arguments "${arguments}")
  set(program ${WORK_DIR}/examples/${example})
  if(ZIP_NAME)
    string(APPEND program .exe)
  endif()
  set(stdin)
  if(input)
    set(stdin INPUT_FILE ${input})
  endif()
  execute_process(COMMAND ${RUN_PREFIX} ${program} ${arguments} ${stdin}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status TIMEOUT 60)
  message(STATUS "${example} ${arguments}: ${output}")
  if((expected_status EQUAL 0 AND NOT status EQUAL 0)
      OR (NOT expected_status EQUAL 0 AND (status EQUAL 0 OR NOT status MATCHES "^[0-9]+$")))
    message(FATAL_ERROR "${example} ${arguments}: exit status ${status}, expected ${expected_status}")
  endif()
  foreach(expected_output IN LISTS expected_outputs)
    if(NOT output MATCHES "${expected_output}")
      message(FATAL_ERROR "${example} ${arguments}: the output does not match ${expected_output}")
    endif()
  endforeach()
endforeach()
