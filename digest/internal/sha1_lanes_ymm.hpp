// What the two 8-lane YMM kernels (avx2-8, avx512vl-8) share: the lanes' add,
// the state's row loads and stores, and the block load, which transposes 8
// lanes' blocks in registers. Each kernel's traits derive from YmmLanes
// with themselves as the argument, so every kernel's file, compiled with its
// own flags, instantiates its own copy: no function built for one
// instruction set is shared with the other.
//
// Each lane's block is loaded as two rows of 8 words; each half of the rows
// is transposed 8 x 8 (32-bit, then 64-bit unpacks, then 128-bit permutes),
// so that vector j holds word j of every lane.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace filecode::digest {

template <typename Kernel>
struct YmmLanes {
  using Vec = __m256i;
  static constexpr std::size_t lanes = 8;

  [[gnu::always_inline]] static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  [[gnu::always_inline]] static Vec set1(std::uint32_t k) {
    return _mm256_set1_epi32(static_cast<int>(k));
  }
  [[gnu::always_inline]] static Vec load(const std::uint32_t* words) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
  }
  [[gnu::always_inline]] static void store(std::uint32_t* words, Vec x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), x);
  }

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

}  // namespace filecode::digest
