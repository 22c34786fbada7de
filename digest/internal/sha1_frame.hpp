// SHA-1's framing around the compression, for every caller of a variant: the
// padding of the last block and the digest's byte order. The one-message
// state (digest/sha1.cpp) and the lanes (digest/sha1_lanes.cpp) keep their
// partial blocks differently, and share these two steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digest/sha1.hpp"

namespace filecode::digest {

// The message's last bytes padded, in place: `tail` holds its `pending` bytes
// (fewer than a block) and has room for two blocks. Appends one 0x80 byte,
// zeros up to 56 mod 64, then the message length in bits as a 64-bit
// big-endian number; the bit count wraps modulo 2^64, as the standard
// prescribes. Returns the padded size, one block or two.
inline std::size_t sha1_pad(std::uint8_t* tail, std::size_t pending, std::uint64_t total_bytes) {
  const std::uint64_t bit_count = total_bytes * 8U;
  const std::size_t padded =
      pending + 1 + 8 <= sha1_block_size ? sha1_block_size : 2 * sha1_block_size;
  tail[pending] = 0x80;
  std::memset(tail + pending + 1, 0, padded - pending - 1 - 8);
  for (std::size_t i = 0; i < 8; ++i) {
    tail[padded - 1 - i] = static_cast<std::uint8_t>(bit_count >> (8 * i));
  }
  return padded;
}

// The digest: the chaining words A..E, each big-endian.
inline Sha1Sum sha1_digest_of(const std::array<std::uint32_t, 5>& words) {
  Sha1Sum sum{};
  for (std::size_t word = 0; word < words.size(); ++word) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      sum[word * 4 + byte] = static_cast<std::uint8_t>(words[word] >> (24 - 8 * byte));
    }
  }
  return sum;
}

}  // namespace filecode::digest
