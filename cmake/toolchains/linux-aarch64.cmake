# Cross-build for 64-bit ARM Linux with Debian's aarch64-linux-gnu g++; the
# tests run under qemu-user emulating the newest CPU it knows (-cpu max), which
# has the SHA1 and PMULL instructions.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FILECODE_TRIPLET aarch64-linux-gnu)
set(FILECODE_DEBIAN_ARCH arm64)
set(FILECODE_QEMU_ARCH aarch64)
set(FILECODE_QEMU_OPTIONS -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
