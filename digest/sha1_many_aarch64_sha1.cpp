// Several SHA-1 messages at once on the ARMv8 SHA1 instructions: the
// four-round groups of each stream interleaved, group by group.
//
// One stream waits on the latency of SHA1C/SHA1P/SHA1M from one group to the
// next (digest/sha1_aarch64_sha1.cpp explains the register layout, the same
// here). Independent streams fill that wait. On cores that issue one of
// these instructions per cycle with a latency of two to four cycles (the
// Cortex-A7x and Neoverse N1/V1 optimisation guides list such figures), two
// to four streams fill it; three is the count here, unmeasured on hardware
// (the tests run it under qemu, which checks the results, not the speed).
//
// Only this file is compiled with the crypto extension; the dispatcher calls
// it after the OS has reported the instructions. Everything but the entry
// point has internal linkage and no standard library function is called.
#include <arm_neon.h>

#include <utility>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

constexpr std::size_t streams = 3;

constexpr std::uint32_t round_constants[4] = {0x5A827999U, 0x6ED9EBA1U, 0x8F1BBCDCU, 0xCA62C1D6U};

[[gnu::always_inline]] inline uint32x4_t load_words(const std::uint8_t* p) {
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
}

struct Stream {
  uint32x4_t abcd;
  std::uint32_t e;
  uint32x4_t w[4];  // the 16 schedule words the next groups need, as a ring
  const std::uint8_t* block;
};

template <int group>
[[gnu::always_inline]] inline void four_rounds(Stream& r) {
  constexpr int slot = group % 4;
  if constexpr (group < 4) {
    r.w[slot] = load_words(r.block + std::size_t{16} * group);
  } else {
    r.w[slot] = vsha1su1q_u32(vsha1su0q_u32(r.w[slot], r.w[(group + 1) % 4], r.w[(group + 2) % 4]),
                              r.w[(group + 3) % 4]);
  }
  const uint32x4_t wk = vaddq_u32(r.w[slot], vdupq_n_u32(round_constants[group / 5]));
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

template <int group, std::size_t... s>
[[gnu::always_inline]] inline void four_rounds_each(Stream (&r)[streams],
                                                    std::index_sequence<s...> /*streams*/) {
  (four_rounds<group>(r[s]), ...);
}

template <int... group>
[[gnu::always_inline]] inline void eighty_rounds(Stream (&r)[streams],
                                                 std::integer_sequence<int, group...> /*groups*/) {
  (four_rounds_each<group>(r, std::make_index_sequence<streams>{}), ...);
}

}  // namespace

void sha1_many_aarch64_sha1(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                            std::size_t block_count) {
  Stream r[streams] = {};
  for (std::size_t s = 0; s < streams; ++s) {
    r[s].abcd = vld1q_u32(states[s]);
    r[s].e = states[s][4];
    r[s].block = blocks[s];
  }

  for (std::size_t block = 0; block < block_count; ++block) {
    uint32x4_t abcd_start[streams];
    std::uint32_t e_start[streams];
    for (std::size_t s = 0; s < streams; ++s) {
      abcd_start[s] = r[s].abcd;
      e_start[s] = r[s].e;
    }
    eighty_rounds(r, std::make_integer_sequence<int, 20>{});
    for (std::size_t s = 0; s < streams; ++s) {
      r[s].abcd = vaddq_u32(r[s].abcd, abcd_start[s]);
      r[s].e += e_start[s];
      r[s].block += sha1_block_size;
    }
  }

  for (std::size_t s = 0; s < streams; ++s) {
    vst1q_u32(states[s], r[s].abcd);
    states[s][4] = r[s].e;
  }
}

}  // namespace filecode::digest
