# Cross-build for big-endian 64-bit IBM Z Linux with Debian's
# s390x-linux-gnu g++, tests under qemu-user: only the portable digests exist
# there, and this is where a byte-order mistake in them shows.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(FILECODE_TRIPLET s390x-linux-gnu)
set(FILECODE_DEBIAN_ARCH s390x)
set(FILECODE_QEMU_ARCH s390x)
set(FILECODE_QEMU_OPTIONS "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
