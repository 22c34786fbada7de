// CRC-64/XZ by carry-less multiplication, written once for every register
// width and instruction set: x86 PCLMULQDQ (128 bits), VPCLMULQDQ (256 and
// 512 bits) and ARMv8 PMULL (128 bits). The algebra and the constants are in
// crc64_fold_constants.hpp.
//
// Each instruction-set file defines a small traits type in an anonymous
// namespace and instantiates fold_update with it. An instantiation over a type
// with internal linkage has internal linkage itself, so no code compiled with
// one file's flags can be picked by the linker for another file. For the same
// reason everything below is a template or worked out by the compiler, and
// the kernel uses no standard library function.
//
// The traits contract is the concepts below; fold_update accepts only types
// that meet it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "digest/internal/crc64_fold_constants.hpp"

namespace filecode::digest {

// The portable finish for what is left once less than one lane remains
// (crc64_slicing8.cpp, declared with the other variants in variants.hpp).
std::uint64_t crc64_update_slicing8(std::uint64_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace filecode::digest

namespace filecode::digest::clmul {

inline constexpr std::size_t lane_bytes = 16;

// What every traits type provides, all static and meant to be inlined.
template <typename V>
concept FoldTraits = requires(typename V::Vector a, const std::uint8_t* p, std::uint64_t value,
                              FoldConstants k) {
  typename V::Narrow;  // the 128-bit traits of the same instruction set
  requires std::same_as<decltype(V::bytes), const std::size_t>;         // one register's size
  requires std::same_as<decltype(V::accumulators), const std::size_t>;  // how many in flight
  requires V::accumulators >= 2;
  { V::load(p) } -> std::same_as<typename V::Vector>;       // `bytes` bytes, any alignment
  { V::low64(value) } -> std::same_as<typename V::Vector>;  // `value` in the lowest 64 bits
  { V::exclusive_or(a, a) } -> std::same_as<typename V::Vector>;
  { V::spread(k) } -> std::same_as<typename V::Vector>;  // k in every 16-byte lane
  // fold_add(acc, k, next): each lane of acc folded by k, plus next.
  { V::fold_add(a, a, a) } -> std::same_as<typename V::Vector>;
};

// The 128-bit traits, on which every width finishes: one lane, their own
// Narrow, and the operations of the final reduction.
template <typename N>
concept LaneTraits = FoldTraits<N> && requires(typename N::Vector a, std::uint64_t value) {
  requires N::bytes == lane_bytes;
  requires std::same_as<typename N::Narrow, N>;
  { N::pair(value, value) } -> std::same_as<typename N::Vector>;  // low half, high half
  { N::mul_low(a, a) } -> std::same_as<typename N::Vector>;       // low half times low half
  { N::mul_low_high(a, a) } -> std::same_as<typename N::Vector>;  // low half times high half
  { N::high_to_low(a) } -> std::same_as<typename N::Vector>;      // high half down, zero above
  { N::low_to_high(a) } -> std::same_as<typename N::Vector>;      // low half up, zero below
  { N::high64(a) } -> std::same_as<std::uint64_t>;
};

// Wider traits: whole lanes per register, folded into the last one and handed
// on as a 128-bit Narrow::Vector.
template <typename V>
concept WideTraits = FoldTraits<V> && requires(typename V::Vector a) {
  requires LaneTraits<typename V::Narrow>;
  requires V::bytes > lane_bytes && V::bytes % lane_bytes == 0;
  { V::to_lane(a) } -> std::same_as<typename V::Narrow::Vector>;
};

// Any traits type the kernel takes.
template <typename V>
concept Crc64FoldTraits = LaneTraits<V> || WideTraits<V>;

// The constants that fold over `bytes` bytes. A variable template, so that
// each set is computed once, at compile time, whatever the caller's context.
template <std::size_t bytes>
inline constexpr FoldConstants fold_over = fold_over_bytes(bytes);

// For `count` accumulators of `bytes` each: entry i folds accumulator i over
// the ones after it, into the last. A plain array, so that indexing it calls
// no library function.
template <std::size_t count>
struct IntoLast {
  FoldConstants constants[count - 1];
};
template <std::size_t count, std::size_t bytes, std::size_t... i>
constexpr IntoLast<count> make_into_last(std::index_sequence<i...> /*unused*/) {
  return {{fold_over_bytes((count - 1 - i) * bytes)...}};
}
template <std::size_t count, std::size_t bytes>
inline constexpr IntoLast<count> into_last =
    make_into_last<count, bytes>(std::make_index_sequence<count - 1>{});

// Folds `rest` (any length) into the accumulator that holds the 16 bytes just
// before it, reduces to the CRC register and returns the finished CRC.
template <LaneTraits N>
[[gnu::always_inline]] inline std::uint64_t finish(typename N::Vector acc, const std::uint8_t* rest,
                                                   std::size_t rest_size) {
  using Vector = typename N::Vector;
  const Vector k_lane = N::spread(fold_over<lane_bytes>);
  while (rest_size >= lane_bytes) {
    acc = N::fold_add(acc, k_lane, N::load(rest));
    rest += lane_bytes;
    rest_size -= lane_bytes;
  }

  // T = H (x^128 mod P) + L x^64: the high half moves down to the high degrees.
  constexpr std::uint64_t k128 = x128_mod_p_operand;
  const Vector t = N::exclusive_or(N::mul_low(acc, N::low64(k128)), N::high_to_low(acc));

  // Barrett: q = floor(floor(T / x^64) mu / x^64) is the low half of the first
  // product; T + q P keeps only the high half, where q's own term (P's x^0)
  // joins the second product.
  constexpr std::uint64_t mu = barrett_mu;
  constexpr std::uint64_t p = barrett_p;
  const Vector mu_and_p = N::pair(mu, p);
  const Vector q = N::mul_low(t, mu_and_p);
  const Vector qp = N::mul_low_high(q, mu_and_p);
  const Vector r = N::exclusive_or(N::exclusive_or(t, qp), N::low_to_high(q));
  const std::uint64_t reg = N::high64(r);

  // What is left is shorter than one lane.
  return crc64_update_slicing8(~reg, rest, rest_size);
}

// Input shorter than one stride of the 128-bit kernel: one accumulator.
template <LaneTraits N>
[[gnu::always_inline]] inline std::uint64_t short_update(std::uint64_t crc,
                                                         const std::uint8_t* data,
                                                         std::size_t size) {
  if (size < lane_bytes) {
    return crc64_update_slicing8(crc, data, size);
  }
  // The preset register enters as the first 64 message bits inverted.
  const std::uint64_t preset = ~crc;
  return finish<N>(N::exclusive_or(N::load(data), N::low64(preset)), data + lane_bytes,
                   size - lane_bytes);
}

template <Crc64FoldTraits V>
std::uint64_t fold_update(std::uint64_t crc, const std::uint8_t* data, std::size_t size) {
  using Vector = typename V::Vector;
  constexpr std::size_t count = V::accumulators;
  constexpr std::size_t stride = count * V::bytes;

  if (size < stride) {
    if constexpr (V::bytes == lane_bytes) {
      return short_update<V>(crc, data, size);
    } else {
      return fold_update<typename V::Narrow>(crc, data, size);
    }
  }

  // Several accumulators in flight hide the multiplier's latency.
  Vector acc[count];
  for (std::size_t i = 0; i < count; ++i) {
    acc[i] = V::load(data + i * V::bytes);
  }
  const std::uint64_t preset = ~crc;
  acc[0] = V::exclusive_or(acc[0], V::low64(preset));
  data += stride;
  size -= stride;

  const Vector k_stride = V::spread(fold_over<stride>);
  while (size >= stride) {
    for (std::size_t i = 0; i < count; ++i) {
      acc[i] = V::fold_add(acc[i], k_stride, V::load(data + i * V::bytes));
    }
    data += stride;
    size -= stride;
  }

  // Each accumulator folds over the ones after it, straight into the last.
  Vector sum = acc[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) {
    sum = V::fold_add(acc[i], V::spread(into_last<count, V::bytes>.constants[i]), sum);
  }

  // Whole registers left over, one at a time.
  const Vector k_register = V::spread(fold_over<V::bytes>);
  while (size >= V::bytes) {
    sum = V::fold_add(sum, k_register, V::load(data));
    data += V::bytes;
    size -= V::bytes;
  }

  if constexpr (V::bytes == lane_bytes) {
    return finish<V>(sum, data, size);
  } else {
    return finish<typename V::Narrow>(V::to_lane(sum), data, size);
  }
}

}  // namespace filecode::digest::clmul
