// Several SHA-1 messages at once on the x86 SHA extensions: the four-round
// groups of each stream interleaved, group by group.
//
// One stream is bound by the latency of SHA1RNDS4, one group after another
// (digest/sha1_x86_shani.cpp explains the register layout, which is the same
// here). The streams' chains are independent, so the core overlaps them:
// each added stream fills cycles that one chain leaves idle, until the
// SHA1RNDS4 unit is busy every cycle. Measured on AMD Zen 5 (EPYC, one core,
// 256 x 4 KiB in L2): 2 streams 1.5x one, 3 streams 1.9x, 4 streams 2.2x,
// 5 and 6 streams no faster than 4; `streams` is that best count.
//
// Only this file is compiled with -msha; the dispatcher calls it after
// checking the CPU. Vector types never cross a non-inlined function boundary.
// Everything but the entry point has internal linkage, and no standard
// library function is called.
#include <immintrin.h>

#include <utility>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

constexpr std::size_t streams = 4;

[[gnu::always_inline]] inline __m128i load_words(const std::uint8_t* p) {
  const __m128i reverse_bytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse_bytes);
}

// Four rounds on A..D in place, returning A..D as they were: one asm
// statement, so that the copy stays off the chain from one group to the next
// (digest/sha1_x86_shani.cpp has the reason).
template <int function>
[[gnu::always_inline]] inline __m128i four_rounds_in_place(__m128i& abcd, __m128i e_plus_w) {
  __m128i before;
  __asm__(
      "movdqa %[abcd], %[before]\n\t"
      "sha1rnds4 %[function], %[e_plus_w], %[abcd]"
      : [abcd] "+x"(abcd), [before] "=&x"(before)
      : [e_plus_w] "x"(e_plus_w), [function] "i"(function));
  return before;
}

struct Stream {
  __m128i abcd;
  __m128i abcd_before;  // A..D before the latest group: the source of the next E
  __m128i e;            // E at the start of the block, in the top lane
  __m128i w[4];         // the 16 schedule words the next groups need, as a ring
  const std::uint8_t* block;
};

template <int group>
[[gnu::always_inline]] inline void four_rounds(Stream& r) {
  constexpr int slot = group % 4;
  if constexpr (group < 4) {
    r.w[slot] = load_words(r.block + std::size_t{16} * group);
  } else {
    const __m128i older = _mm_sha1msg1_epu32(r.w[slot], r.w[(group + 1) % 4]);
    r.w[slot] =
        _mm_sha1msg2_epu32(_mm_xor_si128(older, r.w[(group + 2) % 4]), r.w[(group + 3) % 4]);
  }
  const __m128i e_plus_w =
      group == 0 ? _mm_add_epi32(r.e, r.w[slot]) : _mm_sha1nexte_epu32(r.abcd_before, r.w[slot]);
  r.abcd_before = four_rounds_in_place<group / 5>(r.abcd, e_plus_w);
}

// One group of every stream, then the next group.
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

void sha1_many_x86_shani(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                         std::size_t block_count) {
  Stream r[streams] = {};
  for (std::size_t s = 0; s < streams; ++s) {
    r[s].abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[s])), 0x1B);
    r[s].e = _mm_set_epi32(static_cast<int>(states[s][4]), 0, 0, 0);
    r[s].block = blocks[s];
  }

  for (std::size_t block = 0; block < block_count; ++block) {
    __m128i abcd_start[streams];
    for (std::size_t s = 0; s < streams; ++s) {
      abcd_start[s] = r[s].abcd;
    }
    eighty_rounds(r, std::make_integer_sequence<int, 20>{});
    for (std::size_t s = 0; s < streams; ++s) {
      r[s].e = _mm_sha1nexte_epu32(r[s].abcd_before, r[s].e);
      r[s].abcd = _mm_add_epi32(r[s].abcd, abcd_start[s]);
      r[s].block += sha1_block_size;
    }
  }

  for (std::size_t s = 0; s < streams; ++s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[s]), _mm_shuffle_epi32(r[s].abcd, 0x1B));
    states[s][4] = static_cast<std::uint32_t>(_mm_extract_epi32(r[s].e, 3));
  }
}

}  // namespace filecode::digest
