// CRC-64/XZ by carry-less multiplication on ARMv8 (PMULL and PMULL2 on 64-bit
// lanes), eight 128-bit accumulators in flight: the same kernel and constants
// as the x86 variants. Lane 0 of a vector is the low half, where a
// little-endian load puts the first eight bytes, just as on x86.
#include <arm_neon.h>

#include "digest/internal/crc64_fold.hpp"

namespace filecode::digest {

namespace {

struct Pmull {
  using Vector = uint64x2_t;
  using Narrow = Pmull;
  static constexpr std::size_t bytes = 16;
  // Eight, as on x86: enough independent folds that PMULL's throughput, not
  // its latency, sets the pace.
  static constexpr std::size_t accumulators = 8;

  [[gnu::always_inline]] static Vector load(const std::uint8_t* p) {
    return vreinterpretq_u64_u8(vld1q_u8(p));
  }
  [[gnu::always_inline]] static Vector pair(std::uint64_t low, std::uint64_t high) {
    return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
  }
  [[gnu::always_inline]] static Vector low64(std::uint64_t value) { return pair(value, 0); }
  [[gnu::always_inline]] static Vector exclusive_or(Vector a, Vector b) { return veorq_u64(a, b); }
  [[gnu::always_inline]] static Vector spread(clmul::FoldConstants k) {
    return pair(k.for_low_half, k.for_high_half);
  }
  [[gnu::always_inline]] static Vector mul_low(Vector a, Vector b) {
    return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0)));
  }
  [[gnu::always_inline]] static Vector mul_high(Vector a, Vector b) {
    return vreinterpretq_u64_p128(
        vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
  }
  [[gnu::always_inline]] static Vector mul_low_high(Vector a, Vector b) {
    return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 1)));
  }
  [[gnu::always_inline]] static Vector fold_add(Vector acc, Vector k, Vector next) {
    return veorq_u64(veorq_u64(mul_low(acc, k), mul_high(acc, k)), next);
  }
  [[gnu::always_inline]] static Vector high_to_low(Vector a) {
    return vcombine_u64(vget_high_u64(a), vcreate_u64(0));
  }
  [[gnu::always_inline]] static Vector low_to_high(Vector a) {
    return vcombine_u64(vcreate_u64(0), vget_low_u64(a));
  }
  [[gnu::always_inline]] static std::uint64_t high64(Vector a) { return vgetq_lane_u64(a, 1); }
};

}  // namespace

std::uint64_t crc64_update_aarch64_pmull(std::uint64_t crc, const std::uint8_t* data,
                                         std::size_t size) {
  return clmul::fold_update<Pmull>(crc, data, size);
}

}  // namespace filecode::digest
