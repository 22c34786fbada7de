# Every test has a time limit, so that one that waits for what never comes
# (a signal, a reader, a process that hangs) fails by name in minutes rather
# than running until CI's own limit. Each limit is many times the slowest
# time measured for it on this machine's own build, for a slow, loaded one.
# FILECODE_TEST_TIME_FACTOR multiplies every limit where all the programs run
# slower: under an emulator (FILECODE_EMULATOR_TIME_FACTOR, which the
# toolchain file sets) and under the sanitizers. The pytest suites get the
# factor in their environment and multiply their own per-test limits by it.
if(DEFINED FILECODE_EMULATOR_TIME_FACTOR)
  set(factor ${FILECODE_EMULATOR_TIME_FACTOR})
else()
  set(factor 1)
endif()
set(flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
if(flags MATCHES "-fsanitize=[^ ]*thread")
  math(EXPR factor "${factor} * 4")
elseif(flags MATCHES "-fsanitize=[^ ]*address")
  math(EXPR factor "${factor} * 3")
endif()
set(FILECODE_TEST_TIME_FACTOR ${factor} CACHE STRING
  "How many times its usual time limit each test may take, a whole number")
if(NOT FILECODE_TEST_TIME_FACTOR MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "FILECODE_TEST_TIME_FACTOR must be a whole number, not "
    "'${FILECODE_TEST_TIME_FACTOR}'")
endif()

# filecode_test_time(<variable> <seconds>): sets <variable> to the limit of a
# test whose limit on this machine's own build is <seconds>.
function(filecode_test_time variable seconds)
  math(EXPR limit "${seconds} * ${FILECODE_TEST_TIME_FACTOR}")
  set(${variable} ${limit} PARENT_SCOPE)
endfunction()
