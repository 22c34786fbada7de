// Eight SHA-1 messages at once, one per 32-bit lane of a YMM register, with
// the AVX-512VL forms of the rotate and the three-input logic (vprold,
// vpternlogd on 256 bits): for the step down from the 16 lanes on CPUs with
// AVX-512, where it beats both avx2-8 and sha-ni-4. Measured on AMD Zen 5
// (EPYC, family 26 model 2, one core, bench/peers/sha1_many_isal.cpp, load
// average 11): 16 x 1 MiB 4.83 GB/s against 3.10 for avx2-8 and 4.30 for
// sha-ni-4; 4,096 x 4 KiB 4.16, 2.71 and 3.51. The rounds are
// digest/internal/sha1_lanes_simd.hpp's, the block load
// digest/internal/sha1_lanes_ymm.hpp's, as avx2-8's.
//
// Only this file is compiled with these flags; the dispatcher calls it after
// checking the CPU and the OS. Everything but the entry point has internal
// linkage and no standard library function is called.
#include <immintrin.h>

#include "digest/internal/sha1_lanes_simd.hpp"
#include "digest/internal/sha1_lanes_ymm.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

struct Avx512VlLanes : YmmLanes<Avx512VlLanes> {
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
  [[gnu::always_inline]] static void pin(Vec& x) { __asm__("" : "+v"(x)); }
};

}  // namespace

void sha1_many_x86_avx512vl(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                            std::size_t block_count) {
  compress_lanes<Avx512VlLanes>(states, blocks, block_count);
}

}  // namespace filecode::digest
