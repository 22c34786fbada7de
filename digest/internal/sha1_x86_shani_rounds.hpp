// SHA-1 on the x86 SHA extensions: one stream's registers and four-round
// group, as the traits type ShaniStreams that digest/internal/sha1_streams.hpp
// interleaves. The one-message compression (digest/sha1_x86_shani.cpp) and the
// multi-stream variant (digest/sha1_many_x86_shani.cpp) are that driver with
// one stream and with several.
//
// Register layout the instructions expect: A..D in one XMM register with A in
// the top lane and D in the bottom one; E in the top lane of a second register,
// where SHA1NEXTE and the first round group add it to the message words. Four
// message words sit in one register the same way round, W[t] on top.
//
// One stream is bound by the latency of SHA1RNDS4, one group after another.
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

#include "digest/internal/sha1_streams.hpp"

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

struct ShaniStreams {
  struct Stream {
    __m128i abcd;
    __m128i abcd_before;  // A..D before the latest group: the source of the next E
    __m128i e;            // E at the start of the block, in the top lane
    __m128i w[4];         // the 16 schedule words the next groups need, as a ring
    const std::uint8_t* block;
  };
  // What a block adds back at its end: A..D as it began (E is still in r.e).
  using Start = __m128i;

  // states is A,B,C,D,E in memory order; the instructions want A on top.
  [[gnu::always_inline]] static void load(Stream& r, const std::uint32_t* state) {
    r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    r.e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  }
  [[gnu::always_inline]] static void store(const Stream& r, std::uint32_t* state) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(r.abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(r.e, 3));
  }
  [[gnu::always_inline]] static Start start(const Stream& r) { return r.abcd; }
  [[gnu::always_inline]] static void add_start(Stream& r, Start abcd_start) {
    // E after round 79 is rotl30 of A after round 75; add the block's start E.
    r.e = _mm_sha1nexte_epu32(r.abcd_before, r.e);
    r.abcd = _mm_add_epi32(r.abcd, abcd_start);
  }

  // Rounds 4*group .. 4*group+3 of one stream. Groups 4..19 first extend the
  // schedule: W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), four at a
  // time, with SHA1MSG1 supplying the W[t-16] ^ W[t-14] part and SHA1MSG2 the
  // rest.
  template <int group>
  [[gnu::always_inline]] static void four_rounds(Stream& r) {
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
};

}  // namespace
}  // namespace filecode::digest
