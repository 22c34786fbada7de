// The 128-bit folding traits for x86 (PCLMULQDQ on XMM registers), shared
// by the 128-, 256- and 512-bit variants, which all finish on 128 bits.
//
// Only variant files compiled with at least -msse4.1 -mpclmul include this.
// The traits sit in an anonymous namespace on purpose: each including file
// gets a type of its own, so the kernel instantiated over it, compiled with
// that file's flags, has internal linkage there and is shared with no one.
#pragma once

#include <immintrin.h>

#include "digest/internal/crc64_fold.hpp"

namespace filecode::digest {

namespace {  // one type per including file, see above

struct Pclmul128 {
  using Vector = __m128i;
  using Narrow = Pclmul128;
  static constexpr std::size_t bytes = 16;
  // Eight: each fold's products take several cycles and one issues per
  // cycle, so eight independent ones keep the multiplier busy.
  static constexpr std::size_t accumulators = 8;

  [[gnu::always_inline]] static Vector load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  [[gnu::always_inline]] static Vector low64(std::uint64_t value) {
    return _mm_cvtsi64_si128(static_cast<long long>(value));
  }
  [[gnu::always_inline]] static Vector pair(std::uint64_t low, std::uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  }
  [[gnu::always_inline]] static Vector exclusive_or(Vector a, Vector b) {
    return _mm_xor_si128(a, b);
  }
  [[gnu::always_inline]] static Vector spread(clmul::FoldConstants k) {
    return pair(k.for_low_half, k.for_high_half);
  }
  [[gnu::always_inline]] static Vector fold_add(Vector acc, Vector k, Vector next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)),
        next);
  }
  [[gnu::always_inline]] static Vector mul_low(Vector a, Vector b) {
    return _mm_clmulepi64_si128(a, b, 0x00);
  }
  [[gnu::always_inline]] static Vector mul_low_high(Vector a, Vector b) {
    return _mm_clmulepi64_si128(a, b, 0x10);
  }
  [[gnu::always_inline]] static Vector high_to_low(Vector a) { return _mm_srli_si128(a, 8); }
  [[gnu::always_inline]] static Vector low_to_high(Vector a) { return _mm_slli_si128(a, 8); }
  [[gnu::always_inline]] static std::uint64_t high64(Vector a) {
    return static_cast<std::uint64_t>(_mm_extract_epi64(a, 1));
  }
};

}  // namespace

}  // namespace filecode::digest
