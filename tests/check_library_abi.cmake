# cmake -DABIDW=<abidw> -DABIDIFF=<abidiff> -DLIBRARY=<libfilecode.so.N>
#       -DBASELINE=<.abi file> -DSUPPRESSIONS=<abi.suppr> -DOUT=<scratch file>
#       -P check_library_abi.cmake
#
# Fails unless the library's ABI is the baseline's, functions added to it
# aside: a removed function, a changed signature or a changed layout of a
# public type is a break that needs a new SONAME. Both sides are read with the
# same suppressions (abidw, then abidiff of the two files), so that nothing
# but the interface is compared.
cmake_minimum_required(VERSION 3.25)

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

execute_process(COMMAND ${ABIDIFF} --no-added-syms ${BASELINE} ${OUT}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The ABI differs from ${BASELINE} (abidiff status ${status}):\n${report}")
endif()
message(STATUS "the ABI is the baseline's")
