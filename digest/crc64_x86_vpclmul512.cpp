// CRC-64/XZ by carry-less multiplication on 512-bit registers (VPCLMULQDQ with
// AVX-512), four 16-byte lanes per register.
#include "digest/internal/crc64_fold_x86.hpp"

namespace filecode::digest {

namespace {

struct Vpclmul512 {
  using Vector = __m512i;
  using Narrow = Pclmul128;
  static constexpr std::size_t bytes = 64;
  // Four: the 256-byte stride of the 256-bit kernel, so both hand short input
  // to the 128-bit path at the same length; measured as fast as ISA-L's
  // AVX-512 routine (docs/performance.md).
  static constexpr std::size_t accumulators = 4;

  [[gnu::always_inline]] static Vector load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  [[gnu::always_inline]] static Vector low64(std::uint64_t value) {
    return _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(value));
  }
  [[gnu::always_inline]] static Vector exclusive_or(Vector a, Vector b) {
    return _mm512_xor_si512(a, b);
  }
  // Spelled out, and the halves in to_lane taken with zero-masked extracts,
  // because GCC 12 warns (-Wmaybe-uninitialized) about the deliberately
  // undefined source inside the plain broadcast and extract intrinsics.
  [[gnu::always_inline]] static Vector spread(clmul::FoldConstants k) {
    const auto low = static_cast<long long>(k.for_low_half);
    const auto high = static_cast<long long>(k.for_high_half);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
  }
  // Both products and the next data in one three-way XOR.
  [[gnu::always_inline]] static Vector fold_add(Vector acc, Vector k, Vector next) {
    constexpr int three_way_xor = 0x96;
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00),
                                     _mm512_clmulepi64_epi128(acc, k, 0x11), next, three_way_xor);
  }
  // Lanes 0 to 2 fold over the lanes after them into lane 3, which the zero
  // constants leave out of the products and the masked copy brings back.
  [[gnu::always_inline]] static Narrow::Vector to_lane(Vector sum) {
    const clmul::FoldConstants* k = clmul::into_last<4, clmul::lane_bytes>.constants;
    const Vector k_lanes = _mm512_set_epi64(
        0, 0, static_cast<long long>(k[2].for_high_half), static_cast<long long>(k[2].for_low_half),
        static_cast<long long>(k[1].for_high_half), static_cast<long long>(k[1].for_low_half),
        static_cast<long long>(k[0].for_high_half), static_cast<long long>(k[0].for_low_half));
    constexpr __mmask8 lane_3 = 0xC0;     // 64-bit elements 6 and 7
    constexpr __mmask8 whole_half = 0xF;  // all four elements of a 256-bit half
    const Vector lanes = fold_add(sum, k_lanes, _mm512_maskz_mov_epi64(lane_3, sum));
    const __m256i halves = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(whole_half, lanes, 0),
                                            _mm512_maskz_extracti64x4_epi64(whole_half, lanes, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  }
};

}  // namespace

std::uint64_t crc64_update_x86_vpclmul512(std::uint64_t crc, const std::uint8_t* data,
                                          std::size_t size) {
  return clmul::fold_update<Vpclmul512>(crc, data, size);
}

}  // namespace filecode::digest
