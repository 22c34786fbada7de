# The outside libraries the tests and fuzzers check the digests against:
# OpenSSL's libcrypto and liblzma, as the target `filecode_oracle_libraries`.
# Found through CMake's own search rather than pkg-config, so that a cross
# build finds the target's copies in its find root.
if(TARGET filecode_oracle_libraries)
  return()
endif()
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_path(FILECODE_LZMA_INCLUDE_DIR lzma.h REQUIRED)
find_library(FILECODE_LZMA_LIBRARY lzma REQUIRED)
add_library(filecode_oracle_libraries INTERFACE)
target_include_directories(filecode_oracle_libraries SYSTEM INTERFACE ${FILECODE_LZMA_INCLUDE_DIR})
target_link_libraries(filecode_oracle_libraries INTERFACE OpenSSL::Crypto ${FILECODE_LZMA_LIBRARY})
