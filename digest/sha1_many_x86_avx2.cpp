// Eight SHA-1 messages at once, one per 32-bit lane of a YMM register, for
// CPUs with AVX2 and without the SHA extensions. The rounds are
// digest/internal/sha1_lanes_simd.hpp's, the block load
// digest/internal/sha1_lanes_ymm.hpp's.
//
// Only this file is compiled with -mavx2; the dispatcher calls it after
// checking the CPU and the OS. Everything but the entry point has internal
// linkage and no standard library function is called.
#include <immintrin.h>

#include "digest/internal/sha1_lanes_simd.hpp"
#include "digest/internal/sha1_lanes_ymm.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

struct Avx2Lanes : YmmLanes<Avx2Lanes> {
  template <int n>
  [[gnu::always_inline]] static Vec rotl(Vec x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
  }
  [[gnu::always_inline]] static Vec xor4(Vec a, Vec b, Vec c, Vec d) {
    return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  }
  [[gnu::always_inline]] static Vec choose(Vec b, Vec c, Vec d) {
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  }
  [[gnu::always_inline]] static Vec parity(Vec b, Vec c, Vec d) {
    return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  }
  [[gnu::always_inline]] static Vec majority(Vec b, Vec c, Vec d) {
    return _mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(d, _mm256_or_si256(b, c)));
  }
  [[gnu::always_inline]] static void pin(Vec& x) { __asm__("" : "+x"(x)); }
};

}  // namespace

void sha1_many_x86_avx2(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                        std::size_t block_count) {
  compress_lanes<Avx2Lanes>(states, blocks, block_count);
}

}  // namespace filecode::digest
