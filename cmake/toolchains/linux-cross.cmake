# The common part of the Linux cross builds (linux-aarch64.cmake,
# linux-s390x.cmake): Debian's cross compiler for FILECODE_TRIPLET, the
# target's libraries (SQLite, and the tests' own) from
# tools/cross-sysroot.sh, everything linked statically, and the programs run
# under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${FILECODE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FILECODE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FILECODE_TRIPLET})

# The toolchain file is read again for every check CMake compiles; the
# script runs for the build's own configure alone, and returns at once when
# the folder already holds the packages it fetches.
get_filename_component(FILECODE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(FILECODE_SYSROOT ${FILECODE_SOURCE_DIR}/build/sysroot-${FILECODE_DEBIAN_ARCH})
get_property(checking GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT checking)
  execute_process(
    COMMAND ${FILECODE_SOURCE_DIR}/tools/cross-sysroot.sh ${FILECODE_DEBIAN_ARCH} ${FILECODE_SYSROOT}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "tools/cross-sysroot.sh could not fetch the ${FILECODE_DEBIAN_ARCH} "
      "libraries")
  endif()
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${FILECODE_TRIPLET} ${FILECODE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs need no target loader or libraries at run time, so qemu
# needs no -L (which, pointed at the target's libraries, mixed two C
# libraries and hung on fork).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(OPENSSL_USE_STATIC_LIBS TRUE)

find_program(FILECODE_QEMU qemu-${FILECODE_QEMU_ARCH}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FILECODE_QEMU} ${FILECODE_QEMU_OPTIONS})
# qemu runs the tests some twenty times slower than the machine's own build
# runs them (the huge sparse file: over a minute); the time limits are five
# times the machine's own (cmake/test_limits.cmake).
set(FILECODE_EMULATOR_TIME_FACTOR 5)
# How the tests give the tool its invocation name through qemu.
set(FILECODE_EMULATOR_ARGV0_OPTION -0)
