// CRC-64/XZ by carry-less multiplication on 256-bit registers (VPCLMULQDQ with
// AVX2): the folding of crc64_pclmul.cpp, two 16-byte lanes per register. This
// file is compiled for AVX2 only, never AVX-512, so the compiler cannot slip
// EVEX instructions into the path meant for AVX2-only CPUs.
//
// Wide vector types appear only in always-inlined helpers and in the body of
// the exported function, never in an out-of-line signature: some ABIs (64-bit
// Windows with GCC) cannot pass them safely.
#include <immintrin.h>

#include "digest/crc64.hpp"
#include "digest/crc64_clmul.hpp"
#include "digest/variants.hpp"

namespace filecode::digest {

namespace {

using clmul::fold_over_bytes;
using clmul::FoldConstants;

constexpr std::size_t register_bytes = 32;
constexpr std::size_t accumulators = 8;
constexpr std::size_t stride_bytes = accumulators * register_bytes;

inline __attribute__((always_inline)) __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __attribute__((always_inline)) __m128i constants128(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.for_high_half),
                        static_cast<long long>(k.for_low_half));
}

// The same pair in both lanes.
inline __attribute__((always_inline)) __m256i constants(FoldConstants k) {
  return _mm256_broadcastsi128_si256(constants128(k));
}

inline __attribute__((always_inline)) __m256i fold(__m256i acc, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x00),
                          _mm256_clmulepi64_epi128(acc, k, 0x11));
}

}  // namespace

std::uint64_t crc64_update_vpclmul256(std::uint64_t crc, const std::uint8_t* data,
                                      std::size_t size) {
  if (size < stride_bytes) {
    return crc64_update_pclmul(crc, data, size);
  }

  __m256i acc[accumulators];
  for (std::size_t i = 0; i < accumulators; ++i) {
    acc[i] = load(data + i * register_bytes);
  }
  // The preset register enters as the first 64 message bits inverted.
  const std::uint64_t register_preset = ~crc;
  acc[0] =
      _mm256_xor_si256(acc[0], _mm256_set_epi64x(0, 0, 0, static_cast<long long>(register_preset)));
  data += stride_bytes;
  size -= stride_bytes;

  constexpr FoldConstants over_stride = fold_over_bytes(stride_bytes);
  const __m256i k_stride = constants(over_stride);
  while (size >= stride_bytes) {
    for (std::size_t i = 0; i < accumulators; ++i) {
      acc[i] = _mm256_xor_si256(fold(acc[i], k_stride), load(data + i * register_bytes));
    }
    data += stride_bytes;
    size -= stride_bytes;
  }

  constexpr auto to_last = clmul::fold_into_last_lane<accumulators>(register_bytes);
  __m256i sum = acc[accumulators - 1];
  for (std::size_t i = 0; i + 1 < accumulators; ++i) {
    sum = _mm256_xor_si256(sum, fold(acc[i], constants(to_last[i])));
  }

  // Whole registers left over, one at a time.
  constexpr FoldConstants over_register = fold_over_bytes(register_bytes);
  const __m256i k_register = constants(over_register);
  while (size >= register_bytes) {
    sum = _mm256_xor_si256(fold(sum, k_register), load(data));
    data += register_bytes;
    size -= register_bytes;
  }

  // The low lane folds over the high one.
  constexpr FoldConstants over_lane = fold_over_bytes(16);
  const __m128i k_lane = constants128(over_lane);
  const __m128i low = _mm256_castsi256_si128(sum);
  const __m128i folded = _mm_xor_si128(_mm_clmulepi64_si128(low, k_lane, 0x00),
                                       _mm_clmulepi64_si128(low, k_lane, 0x11));
  return clmul::finish_from_128(_mm_xor_si128(folded, _mm256_extracti128_si256(sum, 1)), data,
                                size);
}

}  // namespace filecode::digest
