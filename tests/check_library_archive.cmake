# cmake -DNM=<nm> -DARCHIVE=<libfilecode.a> -P check_library_archive.cmake
#
# Fails if the library's own code runs anything when it is loaded or when the
# program exits: no constructor of a global object (_GLOBAL__sub_I_...), no
# exit handler (atexit, __cxa_atexit, which a global with a destructor
# registers). Its only state, the choice of variant, is made on first use.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} ${ARCHIVE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${ARCHIVE} failed")
endif()
string(REGEX MATCHALL "[^\n]* _GLOBAL__sub_I_[^\n]*" constructors "${symbols}")
string(REGEX MATCHALL "[^\n]* U _?_?(cxa_)?atexit\n" exit_handlers "${symbols}")
if(constructors OR exit_handlers)
  message(FATAL_ERROR "${ARCHIVE} runs code at load or exit:\n${constructors}\n${exit_handlers}")
endif()
message(STATUS "no constructors and no exit handlers in ${ARCHIVE}")
