# Cross-build for 64-bit Windows with Debian's mingw-w64, tests run under Wine.
#
# The posix thread model keeps the whole C++ library available (std::thread,
# std::mutex); -static links its runtime (libstdc++, libgcc, winpthread) into
# every executable, so filecode.exe and the test programs import only DLLs that
# ship with Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FILECODE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FILECODE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FILECODE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${FILECODE_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${FILECODE_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${FILECODE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the test programs, both for GoogleTest's discovery and under CTest.
# The wrapper keeps Wine quiet and away from any dialog.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
# Every program Wine starts costs a second or more: the tests' time limits are
# twice the machine's own (cmake/test_limits.cmake).
set(FILECODE_EMULATOR_TIME_FACTOR 2)
