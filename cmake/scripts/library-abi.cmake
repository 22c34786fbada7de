# cmake -DABIDW=<abidw> -DLIBRARY=<libfilecode.so.N> -DSUPPRESSIONS=<abi.suppr>
#       -DBASELINE=<.abi file> (-DABIDIFF=<abidiff> -DOUT=<scratch file> | -DWRITE=ON)
#       -P library-abi.cmake
#
# Reads the library's ABI with abidw and the suppressions (which keep the
# interface and drop everything else), then either writes it as the baseline
# (WRITE) or fails unless it is the baseline's, functions added to it aside:
# a removed function, a changed signature or a changed layout of a public
# type is a break that needs a new SONAME. Comparing two files that abidw
# wrote the same way means both sides are read alike.
cmake_minimum_required(VERSION 3.25)

if(WRITE)
  set(OUT ${BASELINE})
endif()

execute_process(
  COMMAND ${ABIDW} --no-corpus-path --no-comp-dir-path --suppressions ${SUPPRESSIONS}
    --out-file ${OUT} ${LIBRARY}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "abidw could not read ${LIBRARY}")
endif()
file(STRINGS ${OUT} declared REGEX "<function-decl name='filecode_")
if(NOT declared)
  message(FATAL_ERROR "abidw found no interface types in ${LIBRARY}: no debug information?")
endif()
if(WRITE)
  message(STATUS "wrote ${BASELINE}")
  return()
endif()

execute_process(COMMAND ${ABIDIFF} --no-added-syms ${BASELINE} ${OUT}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The ABI differs from ${BASELINE} (abidiff status ${status}):\n${report}")
endif()
message(STATUS "the ABI is the baseline's")
