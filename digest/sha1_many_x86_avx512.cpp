// Sixteen SHA-1 messages at once, one per 32-bit lane of a ZMM register
// (AVX-512F for the rotates and three-input logic, AVX-512BW for the byte
// swap). The rounds are digest/internal/sha1_lanes_simd.hpp's.
//
// A block of each lane is loaded as one row of 16 words and the 16 rows are
// transposed in registers (32-bit, then 64-bit unpacks, then two rounds of
// 128-bit shuffles), so that vector j holds word j of every lane; a gather
// per word would be much slower.
//
// Only this file is compiled with these flags; the dispatcher calls it after
// checking the CPU and the OS. Everything but the entry point has internal
// linkage and no standard library function is called.
#include <immintrin.h>

#include "digest/internal/sha1_lanes_simd.hpp"
#include "digest/internal/variants.hpp"

// GCC 12 warns (-Wmaybe-uninitialized) about the deliberately undefined
// source that its unpack and shuffle intrinsics pass to the masked builtins.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace filecode::digest {

namespace {

struct Avx512Lanes {
  using Vec = __m512i;
  static constexpr std::size_t lanes = 16;

  [[gnu::always_inline]] static Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  template <int n>
  [[gnu::always_inline]] static Vec rotl(Vec x) {
    return _mm512_rol_epi32(x, n);
  }
  [[gnu::always_inline]] static Vec xor4(Vec a, Vec b, Vec c, Vec d) {
    return _mm512_ternarylogic_epi32(_mm512_xor_si512(a, b), c, d, 0x96);
  }
  [[gnu::always_inline]] static Vec choose(Vec b, Vec c, Vec d) {
    return _mm512_ternarylogic_epi32(b, c, d, 0xCA);
  }
  [[gnu::always_inline]] static Vec parity(Vec b, Vec c, Vec d) {
    return _mm512_ternarylogic_epi32(b, c, d, 0x96);
  }
  [[gnu::always_inline]] static Vec majority(Vec b, Vec c, Vec d) {
    return _mm512_ternarylogic_epi32(b, c, d, 0xE8);
  }
  [[gnu::always_inline]] static Vec set1(std::uint32_t k) {
    return _mm512_set1_epi32(static_cast<int>(k));
  }
  [[gnu::always_inline]] static Vec load(const std::uint32_t* words) {
    return _mm512_loadu_si512(words);
  }
  [[gnu::always_inline]] static void store(std::uint32_t* words, Vec x) {
    _mm512_storeu_si512(words, x);
  }
  [[gnu::always_inline]] static void pin(Vec& x) { __asm__("" : "+v"(x)); }

  // w[j] = big-endian word j of each lane's block.
  [[gnu::always_inline]] static void load_block(const std::uint8_t* const p[], std::size_t offset,
                                                Vec w[16]) {
    const Vec swap = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    // b[4g + j], 128-bit chunk c: word 4c + j of rows 4g .. 4g + 3. Four
    // rows at a time, each group closed by a compiler barrier: GCC otherwise
    // issues all sixteen loads first and spills rows to the stack to hold
    // them (3 % slower).
    Vec b[16];
    for (std::size_t g = 0; g < 4; ++g) {
      Vec a[4];
      for (std::size_t i = 0; i < 4; i += 2) {
        const Vec r0 = _mm512_shuffle_epi8(_mm512_loadu_si512(p[4 * g + i] + offset), swap);
        const Vec r1 = _mm512_shuffle_epi8(_mm512_loadu_si512(p[4 * g + i + 1] + offset), swap);
        a[i] = _mm512_unpacklo_epi32(r0, r1);
        a[i + 1] = _mm512_unpackhi_epi32(r0, r1);
      }
      b[4 * g] = _mm512_unpacklo_epi64(a[0], a[2]);
      b[4 * g + 1] = _mm512_unpackhi_epi64(a[0], a[2]);
      b[4 * g + 2] = _mm512_unpacklo_epi64(a[1], a[3]);
      b[4 * g + 3] = _mm512_unpackhi_epi64(a[1], a[3]);
      __asm__ volatile("" ::: "memory");
    }
    // Word 4c + j takes chunk c of b[j], b[4 + j], b[8 + j], b[12 + j].
    for (std::size_t j = 0; j < 4; ++j) {
      const Vec y0 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0x44);
      const Vec y1 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0xEE);
      const Vec y2 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0x44);
      const Vec y3 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0xEE);
      w[j] = _mm512_shuffle_i32x4(y0, y2, 0x88);
      w[4 + j] = _mm512_shuffle_i32x4(y0, y2, 0xDD);
      w[8 + j] = _mm512_shuffle_i32x4(y1, y3, 0x88);
      w[12 + j] = _mm512_shuffle_i32x4(y1, y3, 0xDD);
    }
  }
};

}  // namespace

void sha1_many_x86_avx512(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                          std::size_t block_count) {
  compress_lanes<Avx512Lanes>(states, blocks, block_count);
}

}  // namespace filecode::digest
