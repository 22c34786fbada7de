# The outside libraries the tests and fuzzers check the digests against:
# OpenSSL's libcrypto and liblzma, as the target `filecode_oracle_libraries`.
# Found through CMake's own search rather than pkg-config, so that a cross
# build finds the target's copies in its find root.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_path(FILECODE_LZMA_INCLUDE_DIR lzma.h REQUIRED)
find_library(FILECODE_LZMA_LIBRARY lzma REQUIRED)
add_library(filecode_oracle_libraries INTERFACE)
target_include_directories(filecode_oracle_libraries SYSTEM INTERFACE ${FILECODE_LZMA_INCLUDE_DIR})
target_link_libraries(filecode_oracle_libraries INTERFACE OpenSSL::Crypto ${FILECODE_LZMA_LIBRARY})
# Debian keeps OpenSSL's configuration header in the multiarch include folder,
# which a compiler only searches by itself for its own target's installed copy.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS ${OPENSSL_INCLUDE_DIR}/${CMAKE_LIBRARY_ARCHITECTURE})
  target_include_directories(filecode_oracle_libraries SYSTEM INTERFACE
    ${OPENSSL_INCLUDE_DIR}/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
