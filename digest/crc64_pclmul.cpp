// CRC-64/XZ by carry-less multiplication on 128-bit registers (PCLMULQDQ).
// The algebra and the constants are explained in crc64_clmul.hpp.
#include <immintrin.h>

#include "digest/crc64.hpp"
#include "digest/crc64_clmul.hpp"
#include "digest/variants.hpp"

namespace filecode::digest {

namespace {

using clmul::fold_over_bytes;
using clmul::FoldConstants;

// Eight accumulators in flight hide the multiplier latency; below one lane's
// worth of data the table code is as fast and has no set-up.
constexpr std::size_t lane_bytes = 16;
constexpr std::size_t lanes = 8;
constexpr std::size_t stride_bytes = lanes * lane_bytes;

inline __attribute__((always_inline)) __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __attribute__((always_inline)) __m128i constants(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.for_high_half),
                        static_cast<long long>(k.for_low_half));
}

// acc x^d mod P as a 128-bit value, d being the distance `k` was made for.
inline __attribute__((always_inline)) __m128i fold(__m128i acc, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11));
}

}  // namespace

namespace clmul {

std::uint64_t finish_from_128(__m128i acc, const std::uint8_t* rest, std::size_t rest_size) {
  constexpr FoldConstants over_one_lane = fold_over_bytes(lane_bytes);
  const __m128i k16 = constants(over_one_lane);
  while (rest_size >= lane_bytes) {
    acc = _mm_xor_si128(fold(acc, k16), load(rest));
    rest += lane_bytes;
    rest_size -= lane_bytes;
  }

  // T = H (x^128 mod P) + L x^64: the high half moves down to the high degrees.
  const __m128i k128 = _mm_cvtsi64_si128(static_cast<long long>(x128_mod_p_operand));
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(acc, k128, 0x00), _mm_srli_si128(acc, 8));

  // Barrett: q = floor(floor(T / x^64) mu / x^64) is the low half of the first
  // product; T + q P keeps only the high half, where q's own term (P's x^0)
  // joins the second product.
  const __m128i mu_and_p =
      _mm_set_epi64x(static_cast<long long>(barrett_p), static_cast<long long>(barrett_mu));
  const __m128i q = _mm_clmulepi64_si128(t, mu_and_p, 0x00);
  const __m128i qp = _mm_clmulepi64_si128(q, mu_and_p, 0x10);
  const __m128i r = _mm_xor_si128(_mm_xor_si128(t, qp), _mm_slli_si128(q, 8));
  const auto reg = static_cast<std::uint64_t>(_mm_extract_epi64(r, 1));

  // What is left is shorter than one lane.
  return crc64_update_slicing8(~reg, rest, rest_size);
}

}  // namespace clmul

std::uint64_t crc64_update_pclmul(std::uint64_t crc, const std::uint8_t* data, std::size_t size) {
  if (size < lane_bytes) {
    return crc64_update_slicing8(crc, data, size);
  }
  // The preset register enters as the first 64 message bits inverted.
  const std::uint64_t register_preset = ~crc;
  const __m128i preset = _mm_cvtsi64_si128(static_cast<long long>(register_preset));

  if (size < stride_bytes) {
    return clmul::finish_from_128(_mm_xor_si128(load(data), preset), data + lane_bytes,
                                  size - lane_bytes);
  }

  __m128i acc[lanes];
  for (std::size_t i = 0; i < lanes; ++i) {
    acc[i] = load(data + i * lane_bytes);
  }
  acc[0] = _mm_xor_si128(acc[0], preset);
  data += stride_bytes;
  size -= stride_bytes;

  constexpr FoldConstants over_stride = fold_over_bytes(stride_bytes);
  const __m128i k_stride = constants(over_stride);
  while (size >= stride_bytes) {
    for (std::size_t i = 0; i < lanes; ++i) {
      acc[i] = _mm_xor_si128(fold(acc[i], k_stride), load(data + i * lane_bytes));
    }
    data += stride_bytes;
    size -= stride_bytes;
  }

  // Each accumulator folds over the lanes after it, straight into the last.
  constexpr auto to_last = clmul::fold_into_last_lane<lanes>(lane_bytes);
  __m128i sum = acc[lanes - 1];
  for (std::size_t i = 0; i + 1 < lanes; ++i) {
    sum = _mm_xor_si128(sum, fold(acc[i], constants(to_last[i])));
  }
  return clmul::finish_from_128(sum, data, size);
}

}  // namespace filecode::digest
