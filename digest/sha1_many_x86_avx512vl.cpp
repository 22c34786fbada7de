// Eight SHA-1 messages at once, one per 32-bit lane of a YMM register, with
// the AVX-512VL forms of the rotate and the three-input logic (vprold,
// vpternlogd on 256 bits): for the step down from the 16 lanes on CPUs with
// AVX-512, where it beats both avx2-8 and sha-ni-4. Measured on AMD Zen 5
// (EPYC, family 26 model 2, one core, bench/peers/sha1_many_isal.cpp, load
// average 11): 16 x 1 MiB 4.83 GB/s against 3.10 for avx2-8 and 4.30 for
// sha-ni-4; 4,096 x 4 KiB 4.16, 2.71 and 3.51. The rounds are
// digest/internal/sha1_lanes_simd.hpp's, the block load avx2-8's.
//
// Only this file is compiled with these flags; the dispatcher calls it after
// checking the CPU and the OS. Everything but the entry point has internal
// linkage and no standard library function is called.
#include <immintrin.h>

#include "digest/internal/sha1_lanes_simd.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

struct Avx512VlLanes {
  using Vec = __m256i;
  static constexpr std::size_t lanes = 8;

  [[gnu::always_inline]] static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  template <int n>
  [[gnu::always_inline]] static Vec rotl(Vec x) {
    return _mm256_rol_epi32(x, n);
  }
  [[gnu::always_inline]] static Vec xor4(Vec a, Vec b, Vec c, Vec d) {
    return _mm256_ternarylogic_epi32(_mm256_xor_si256(a, b), c, d, 0x96);
  }
  [[gnu::always_inline]] static Vec choose(Vec b, Vec c, Vec d) {
    return _mm256_ternarylogic_epi32(b, c, d, 0xCA);
  }
  [[gnu::always_inline]] static Vec parity(Vec b, Vec c, Vec d) {
    return _mm256_ternarylogic_epi32(b, c, d, 0x96);
  }
  [[gnu::always_inline]] static Vec majority(Vec b, Vec c, Vec d) {
    return _mm256_ternarylogic_epi32(b, c, d, 0xE8);
  }
  [[gnu::always_inline]] static Vec set1(std::uint32_t k) {
    return _mm256_set1_epi32(static_cast<int>(k));
  }
  [[gnu::always_inline]] static Vec load(const std::uint32_t* words) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
  }
  [[gnu::always_inline]] static void store(std::uint32_t* words, Vec x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), x);
  }
  [[gnu::always_inline]] static void pin(Vec& x) { __asm__("" : "+v"(x)); }

  // w[j] = big-endian word j of each lane's block.
  [[gnu::always_inline]] static void load_block(const std::uint8_t* const p[], std::size_t offset,
                                                Vec w[16]) {
    const Vec swap = _mm256_setr_epi32(0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F, 0x00010203,
                                       0x04050607, 0x08090A0B, 0x0C0D0E0F);
    for (std::size_t half = 0; half < 2; ++half) {
      Vec a[8];
      for (std::size_t i = 0; i < 8; i += 2) {
        const Vec r0 = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + offset + 32 * half)), swap);
        const Vec r1 = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i + 1] + offset + 32 * half)),
            swap);
        a[i] = _mm256_unpacklo_epi32(r0, r1);
        a[i + 1] = _mm256_unpackhi_epi32(r0, r1);
      }
      // b[4g + j], 128-bit chunk c: word 4c + j of rows 4g .. 4g + 3.
      Vec b[8];
      for (std::size_t g = 0; g < 2; ++g) {
        b[4 * g] = _mm256_unpacklo_epi64(a[4 * g], a[4 * g + 2]);
        b[4 * g + 1] = _mm256_unpackhi_epi64(a[4 * g], a[4 * g + 2]);
        b[4 * g + 2] = _mm256_unpacklo_epi64(a[4 * g + 1], a[4 * g + 3]);
        b[4 * g + 3] = _mm256_unpackhi_epi64(a[4 * g + 1], a[4 * g + 3]);
      }
      for (std::size_t j = 0; j < 4; ++j) {
        w[8 * half + j] = _mm256_permute2x128_si256(b[j], b[4 + j], 0x20);
        w[8 * half + 4 + j] = _mm256_permute2x128_si256(b[j], b[4 + j], 0x31);
      }
    }
  }
};

}  // namespace

void sha1_many_x86_avx512vl(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                            std::size_t block_count) {
  compress_lanes<Avx512VlLanes>(states, blocks, block_count);
}

}  // namespace filecode::digest
