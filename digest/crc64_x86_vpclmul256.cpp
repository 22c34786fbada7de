// CRC-64/XZ by carry-less multiplication on 256-bit registers (VPCLMULQDQ with
// AVX2), two 16-byte lanes per register. This file is compiled for AVX2 only,
// never AVX-512, so the compiler cannot slip EVEX instructions into the path
// meant for AVX2-only CPUs.
#include "digest/internal/crc64_fold_x86.hpp"

namespace filecode::digest {

namespace {

struct Vpclmul256 {
  using Vector = __m256i;
  using Narrow = Pclmul128;
  static constexpr std::size_t bytes = 32;
  // Eight, as on 128 bits: the same latency to cover, twice the bytes each.
  static constexpr std::size_t accumulators = 8;

  [[gnu::always_inline]] static Vector load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::always_inline]] static Vector low64(std::uint64_t value) {
    return _mm256_set_epi64x(0, 0, 0, static_cast<long long>(value));
  }
  [[gnu::always_inline]] static Vector exclusive_or(Vector a, Vector b) {
    return _mm256_xor_si256(a, b);
  }
  [[gnu::always_inline]] static Vector spread(clmul::FoldConstants k) {
    return _mm256_broadcastsi128_si256(Narrow::spread(k));
  }
  [[gnu::always_inline]] static Vector fold_add(Vector acc, Vector k, Vector next) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x00),
                                             _mm256_clmulepi64_epi128(acc, k, 0x11)),
                            next);
  }
  // The low lane folds over the high one.
  [[gnu::always_inline]] static Narrow::Vector to_lane(Vector sum) {
    return Narrow::fold_add(_mm256_castsi256_si128(sum),
                            Narrow::spread(clmul::fold_over<clmul::lane_bytes>),
                            _mm256_extracti128_si256(sum, 1));
  }
};

}  // namespace

std::uint64_t crc64_update_x86_vpclmul256(std::uint64_t crc, const std::uint8_t* data,
                                          std::size_t size) {
  return clmul::fold_update<Vpclmul256>(crc, data, size);
}

}  // namespace filecode::digest
