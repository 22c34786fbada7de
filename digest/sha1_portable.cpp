// Portable SHA-1 compression function, written from FIPS 180-4 section 6.1.2.
// It is the fallback on CPUs without SHA extensions and the reference the
// accelerated variants are tested against.
#include <bit>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

void sha1_compress_portable(std::uint32_t* state, const std::uint8_t* blocks,
                            std::size_t block_count) {
  std::uint32_t h0 = state[0];
  std::uint32_t h1 = state[1];
  std::uint32_t h2 = state[2];
  std::uint32_t h3 = state[3];
  std::uint32_t h4 = state[4];

  for (std::size_t block = 0; block < block_count; ++block, blocks += sha1_block_size) {
    // The message schedule only ever looks back 16 words, so a ring of 16 is enough.
    std::uint32_t w[16];
    for (std::size_t t = 0; t < 16; ++t) {
      w[t] = load_be32(blocks + 4 * t);
    }

    std::uint32_t a = h0;
    std::uint32_t b = h1;
    std::uint32_t c = h2;
    std::uint32_t d = h3;
    std::uint32_t e = h4;

    for (int t = 0; t < 80; ++t) {
      if (t >= 16) {
        w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      }
      std::uint32_t f;
      std::uint32_t k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999U;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1U;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCU;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6U;
      }
      const std::uint32_t temp = std::rotl(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }

    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }

  state[0] = h0;
  state[1] = h1;
  state[2] = h2;
  state[3] = h3;
  state[4] = h4;
}

}  // namespace filecode::digest
