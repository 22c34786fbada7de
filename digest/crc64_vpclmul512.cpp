// CRC-64/XZ by carry-less multiplication on 512-bit registers (VPCLMULQDQ with
// AVX-512): the folding of crc64_pclmul.cpp, four 16-byte lanes per register.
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

constexpr std::size_t register_bytes = 64;
constexpr std::size_t accumulators = 4;
constexpr std::size_t stride_bytes = accumulators * register_bytes;

inline __attribute__((always_inline)) __m512i load(const std::uint8_t* p) {
  return _mm512_loadu_si512(p);
}

// The same pair in all four lanes. Spelled out, and the halves below taken
// with zero-masked extracts, because GCC 12 warns (-Wmaybe-uninitialized)
// about the deliberately undefined source inside the plain intrinsics.
inline __attribute__((always_inline)) __m512i constants(FoldConstants k) {
  const auto low = static_cast<long long>(k.for_low_half);
  const auto high = static_cast<long long>(k.for_high_half);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// fold(acc, k) + next in one three-way XOR.
inline __attribute__((always_inline)) __m512i fold_add(__m512i acc, __m512i k, __m512i next) {
  constexpr int three_way_xor = 0x96;
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00),
                                   _mm512_clmulepi64_epi128(acc, k, 0x11), next, three_way_xor);
}

}  // namespace

std::uint64_t crc64_update_vpclmul512(std::uint64_t crc, const std::uint8_t* data,
                                      std::size_t size) {
  if (size < stride_bytes) {
    return crc64_update_pclmul(crc, data, size);
  }

  __m512i acc[accumulators];
  for (std::size_t i = 0; i < accumulators; ++i) {
    acc[i] = load(data + i * register_bytes);
  }
  // The preset register enters as the first 64 message bits inverted.
  const std::uint64_t register_preset = ~crc;
  acc[0] = _mm512_xor_si512(
      acc[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(register_preset)));
  data += stride_bytes;
  size -= stride_bytes;

  constexpr FoldConstants over_stride = fold_over_bytes(stride_bytes);
  const __m512i k_stride = constants(over_stride);
  while (size >= stride_bytes) {
    for (std::size_t i = 0; i < accumulators; ++i) {
      acc[i] = fold_add(acc[i], k_stride, load(data + i * register_bytes));
    }
    data += stride_bytes;
    size -= stride_bytes;
  }

  constexpr auto to_last = clmul::fold_into_last_lane<accumulators>(register_bytes);
  __m512i sum = acc[accumulators - 1];
  for (std::size_t i = 0; i + 1 < accumulators; ++i) {
    sum = fold_add(acc[i], constants(to_last[i]), sum);
  }

  // Whole registers left over, one at a time.
  constexpr FoldConstants over_register = fold_over_bytes(register_bytes);
  const __m512i k_register = constants(over_register);
  while (size >= register_bytes) {
    sum = fold_add(sum, k_register, load(data));
    data += register_bytes;
    size -= register_bytes;
  }

  // Lanes 0 to 2 fold over the lanes after them into lane 3, which the zero
  // pair leaves out of the products and the XOR brings back.
  constexpr auto to_lane_3 = clmul::fold_into_last_lane<4>(16);
  const __m512i k_lanes = _mm512_set_epi64(0, 0, static_cast<long long>(to_lane_3[2].for_high_half),
                                           static_cast<long long>(to_lane_3[2].for_low_half),
                                           static_cast<long long>(to_lane_3[1].for_high_half),
                                           static_cast<long long>(to_lane_3[1].for_low_half),
                                           static_cast<long long>(to_lane_3[0].for_high_half),
                                           static_cast<long long>(to_lane_3[0].for_low_half));
  const __m512i lanes = fold_add(sum, k_lanes, _mm512_maskz_mov_epi64(0xC0, sum));
  const __m256i halves = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, lanes, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xF, lanes, 1));
  const __m128i quarter =
      _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  return clmul::finish_from_128(quarter, data, size);
}

}  // namespace filecode::digest
