// The outside oracles on Linux: OpenSSL's libcrypto and liblzma.
#include <lzma.h>
#include <openssl/sha.h>

#include <algorithm>

#include "support/oracles.hpp"

namespace filecode::testing {

std::string library_sha1_hex(std::span<const std::uint8_t> bytes) {
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), sum);
  constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char b : sum) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

std::uint64_t library_crc64_of(std::span<const std::uint8_t> bytes) {
  std::uint64_t crc = 0;
  // liblzma takes a size_t length; feed in pieces so the oracle itself is never
  // the limit.
  std::size_t offset = 0;
  do {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, 1 << 30);
    crc = lzma_crc64(bytes.data() + offset, piece, crc);
    offset += piece;
  } while (offset < bytes.size());
  return crc;
}

bool crc64_library_is_independent() {
  return true;
}

}  // namespace filecode::testing
