# Every test has a time limit, so that one that waits for what never comes
# (a signal, a reader, a process that hangs) fails by name in minutes rather
# than running until CI's own limit. Each limit is many times the slowest
# time measured for it in the release build, for a slow, loaded machine.
# FILECODE_TIME_FACTOR multiplies every limit where all the programs run
# slower: under an emulator (FILECODE_EMULATOR_TIME_FACTOR, which the
# toolchain file sets) and under the sanitizers; it follows the toolchain and
# the flags at every configure, unless FILECODE_TEST_TIME_FACTOR sets it (for
# a slow machine). The pytest suites get it in their environment, as
# FILECODE_TEST_TIME_FACTOR, and multiply their own per-test limits by it.
set(FILECODE_TEST_TIME_FACTOR "" CACHE STRING
  "How many times its usual time limit each test may take, a whole number (empty: as the emulator and the sanitizers need)")
if(NOT FILECODE_TEST_TIME_FACTOR STREQUAL "")
  if(NOT FILECODE_TEST_TIME_FACTOR MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "FILECODE_TEST_TIME_FACTOR must be a whole number, not "
      "'${FILECODE_TEST_TIME_FACTOR}'")
  endif()
  set(FILECODE_TIME_FACTOR ${FILECODE_TEST_TIME_FACTOR})
else()
  if(DEFINED FILECODE_EMULATOR_TIME_FACTOR)
    set(FILECODE_TIME_FACTOR ${FILECODE_EMULATOR_TIME_FACTOR})
  else()
    set(FILECODE_TIME_FACTOR 1)
  endif()
  set(flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
  if(flags MATCHES "-fsanitize=[^ ]*thread")
    math(EXPR FILECODE_TIME_FACTOR "${FILECODE_TIME_FACTOR} * 4")
  elseif(flags MATCHES "-fsanitize=[^ ]*address")
    math(EXPR FILECODE_TIME_FACTOR "${FILECODE_TIME_FACTOR} * 3")
  endif()
endif()
if(NOT FILECODE_TIME_FACTOR EQUAL 1)
  message(STATUS "The tests' time limits are ${FILECODE_TIME_FACTOR} times the usual")
endif()

# filecode_test_time(<variable> <seconds>): sets <variable> to the limit of a
# test whose limit on this machine's own build is <seconds>.
function(filecode_test_time variable seconds)
  math(EXPR limit "${seconds} * ${FILECODE_TIME_FACTOR}")
  set(${variable} ${limit} PARENT_SCOPE)
endfunction()
