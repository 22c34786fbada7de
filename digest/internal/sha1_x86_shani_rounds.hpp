// SHA-1 on the x86 SHA extensions, written once for any number of messages
// hashed side by side: the one-message compression (digest/sha1_x86_shani.cpp)
// and the multi-stream variant (digest/sha1_many_x86_shani.cpp) are this
// template with one stream and with several.
//
// Register layout the instructions expect: A..D in one XMM register with A in
// the top lane and D in the bottom one; E in the top lane of a second register,
// where SHA1NEXTE and the first round group add it to the message words. Four
// message words sit in one register the same way round, W[t] on top.
//
// The 20 four-round groups of a block form one dependency chain through
// SHA1RNDS4; the message schedule and the next E run beside it, so one stream
// is bound by that instruction's latency. The streams' chains are independent:
// they are interleaved group by group, so that each added stream fills cycles
// one chain leaves idle. The state stays in registers from the first block to
// the last and only touches memory at the ends of the call.
//
// Included only by those two files, each compiled with -msha and called by the
// dispatcher after checking the CPU. Vector types never cross a non-inlined
// function boundary, because some Windows toolchains do not align the stack
// for them. Everything here has internal linkage and no standard library
// function is called, so none of the code compiled with these flags can be
// picked by the linker for another file.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "digest/sha1.hpp"

namespace filecode::digest {
namespace {

// Four words of the block, loaded and byte-swapped so that the first one
// (big-endian in memory) lands in the top lane.
[[gnu::always_inline]] inline __m128i shani_load_words(const std::uint8_t* p) {
  const __m128i reverse_bytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse_bytes);
}

// Four rounds on A..D in place; returns A..D as they were before them. One asm
// statement, so that the copy is made of the old value while SHA1RNDS4 works on
// the register the next group reads: the copy is then off the chain from one
// group to the next. Written with the intrinsic, the compiler is free to copy
// the register instead and run SHA1RNDS4 on the copy, which puts a move on
// that chain, and a core that does not eliminate every register move pays a
// cycle there, twenty times a block.
template <int function>
[[gnu::always_inline]] inline __m128i shani_four_rounds_in_place(__m128i& abcd, __m128i e_plus_w) {
  __m128i before;
  __asm__(
      "movdqa %[abcd], %[before]\n\t"
      "sha1rnds4 %[function], %[e_plus_w], %[abcd]"
      : [abcd] "+x"(abcd), [before] "=&x"(before)
      : [e_plus_w] "x"(e_plus_w), [function] "i"(function));
  return before;
}

struct ShaniStream {
  __m128i abcd;
  __m128i abcd_before;  // A..D before the latest group: the source of the next E
  __m128i e;            // E at the start of the block, in the top lane
  __m128i w[4];         // the 16 schedule words the next groups need, as a ring
  const std::uint8_t* block;
};

// Rounds 4*group .. 4*group+3 of one stream. Groups 4..19 first extend the
// schedule: W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), four at a time,
// with SHA1MSG1 supplying the W[t-16] ^ W[t-14] part and SHA1MSG2 the rest.
template <int group>
[[gnu::always_inline]] inline void shani_four_rounds(ShaniStream& r) {
  constexpr int slot = group % 4;
  if constexpr (group < 4) {
    r.w[slot] = shani_load_words(r.block + std::size_t{16} * group);
  } else {
    const __m128i older = _mm_sha1msg1_epu32(r.w[slot], r.w[(group + 1) % 4]);
    r.w[slot] =
        _mm_sha1msg2_epu32(_mm_xor_si128(older, r.w[(group + 2) % 4]), r.w[(group + 3) % 4]);
  }
  // The first group takes E as it came in; later ones derive it from A four
  // rounds back (rotl30), which is what SHA1NEXTE adds to the top lane.
  const __m128i e_plus_w =
      group == 0 ? _mm_add_epi32(r.e, r.w[slot]) : _mm_sha1nexte_epu32(r.abcd_before, r.w[slot]);
  r.abcd_before = shani_four_rounds_in_place<group / 5>(r.abcd, e_plus_w);
}

// One group of every stream, then the next group.
template <std::size_t streams, int group, std::size_t... s>
[[gnu::always_inline]] inline void shani_four_rounds_each(ShaniStream (&r)[streams],
                                                          std::index_sequence<s...> /*streams*/) {
  (shani_four_rounds<group>(r[s]), ...);
}

template <std::size_t streams, int... group>
[[gnu::always_inline]] inline void shani_eighty_rounds(
    ShaniStream (&r)[streams], std::integer_sequence<int, group...> /*groups*/) {
  (shani_four_rounds_each<streams, group>(r, std::make_index_sequence<streams>{}), ...);
}

// The entry points' body: block_count blocks of each of `streams` messages;
// states[s] is A,B,C,D,E in memory order.
template <std::size_t streams>
[[gnu::always_inline]] inline void shani_compress(std::uint32_t* const states[],
                                                  const std::uint8_t* const blocks[],
                                                  std::size_t block_count) {
  ShaniStream r[streams] = {};
  for (std::size_t s = 0; s < streams; ++s) {
    // The instructions want A on top.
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
    shani_eighty_rounds(r, std::make_integer_sequence<int, 20>{});
    for (std::size_t s = 0; s < streams; ++s) {
      // E after round 79 is rotl30 of A after round 75; add the block's start E.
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

}  // namespace
}  // namespace filecode::digest
