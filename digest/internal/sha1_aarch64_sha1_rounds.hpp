// SHA-1 on the ARMv8 SHA1 instructions: one stream's registers and
// four-round group, as the traits type Armv8Streams that
// digest/internal/sha1_streams.hpp interleaves. The one-message compression
// (digest/sha1_aarch64_sha1.cpp) and the multi-stream variant
// (digest/sha1_many_aarch64_sha1.cpp) are that driver with one stream and with
// several.
//
// Register layout: A..D in one vector with A in lane 0, E as a plain 32-bit
// value. Four message words sit in one vector, W[t] in lane 0, which is where a
// little-endian load puts the first word once each word's bytes are reversed.
//
// Each four-round group is one SHA1C (choose, rounds 0-19), SHA1P (parity,
// 20-39 and 60-79) or SHA1M (majority, 40-59) on A..D, E and the four
// words plus their constant. The E of the next group is rotl30 of A before
// this one (SHA1H). The groups form one dependency chain through A..D; the
// schedule, W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) four words at a
// time by SHA1SU0 and SHA1SU1, and the next E run beside it.
//
// Included only by those two files, each compiled with the crypto extension
// and called by the dispatcher after the OS has reported the instructions.
// Everything here has internal linkage and no standard library function is
// called, so none of this code can be picked by the linker for another file.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "digest/internal/sha1_streams.hpp"

namespace filecode::digest {
namespace {

// FIPS 180-4, section 4.2.1: one constant per twenty rounds.
inline constexpr std::uint32_t armv8_round_constants[4] = {0x5A827999U, 0x6ED9EBA1U, 0x8F1BBCDCU,
                                                           0xCA62C1D6U};

[[gnu::always_inline]] inline uint32x4_t armv8_load_words(const std::uint8_t* p) {
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
}

struct Armv8Streams {
  struct Stream {
    uint32x4_t abcd;
    std::uint32_t e;
    uint32x4_t w[4];  // the 16 schedule words the next groups need, as a ring
    const std::uint8_t* block;
  };
  // What a block adds back at its end: A..E as it began.
  struct Start {
    uint32x4_t abcd;
    std::uint32_t e;
  };

  // states is A,B,C,D,E in memory order, as the registers want it.
  [[gnu::always_inline]] static void load(Stream& r, const std::uint32_t* state) {
    r.abcd = vld1q_u32(state);
    r.e = state[4];
  }
  [[gnu::always_inline]] static void store(const Stream& r, std::uint32_t* state) {
    vst1q_u32(state, r.abcd);
    state[4] = r.e;
  }
  [[gnu::always_inline]] static Start start(const Stream& r) { return {r.abcd, r.e}; }
  [[gnu::always_inline]] static void add_start(Stream& r, const Start& start) {
    r.abcd = vaddq_u32(r.abcd, start.abcd);
    r.e += start.e;
  }

  // Rounds 4*group .. 4*group+3 of one stream.
  template <int group>
  [[gnu::always_inline]] static void four_rounds(Stream& r) {
    constexpr int slot = group % 4;
    if constexpr (group < 4) {
      r.w[slot] = armv8_load_words(r.block + std::size_t{16} * group);
    } else {
      // W[t-16..t-13] is the slot itself, then t-12, t-8 and t-4 in ring order.
      r.w[slot] =
          vsha1su1q_u32(vsha1su0q_u32(r.w[slot], r.w[(group + 1) % 4], r.w[(group + 2) % 4]),
                        r.w[(group + 3) % 4]);
    }
    const uint32x4_t wk = vaddq_u32(r.w[slot], vdupq_n_u32(armv8_round_constants[group / 5]));
    const std::uint32_t next_e = vsha1h_u32(vgetq_lane_u32(r.abcd, 0));
    if constexpr (group < 5) {
      r.abcd = vsha1cq_u32(r.abcd, r.e, wk);
    } else if constexpr (group >= 10 && group < 15) {
      r.abcd = vsha1mq_u32(r.abcd, r.e, wk);
    } else {
      r.abcd = vsha1pq_u32(r.abcd, r.e, wk);
    }
    r.e = next_e;
  }
};

}  // namespace
}  // namespace filecode::digest
