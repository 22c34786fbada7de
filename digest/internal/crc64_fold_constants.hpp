// The constants of CRC-64 folding by carry-less multiplication, derived here
// from the polynomial at compile time, with the algebra behind them. The
// kernel that uses them is digest/internal/crc64_fold.hpp.
//
// Everything here is worked out by the compiler: the functions are consteval,
// or constexpr and only ever used to initialise constexpr variables (Clang 14
// rejects consteval calls whose arguments depend on a template parameter).
// No variant calls them at run time, so no out-of-line copy compiled with one
// file's instruction-set flags can be shared with another file through the
// linker; tests/check_variant_objects.cmake makes sure of that.
//
// Conventions. A polynomial over GF(2) of degree < 64 is held "reflected", the
// way the CRC register holds it: bit i is the coefficient of x^(63-i). Sixteen
// message bytes loaded little-endian into a 128-bit register are likewise the
// polynomial with bit k as the coefficient of x^(127-k): the low 64-bit half
// holds the high-degree coefficients. Multiplying two reflected 64-bit values
// carry-lessly (PCLMULQDQ on x86, PMULL on ARMv8: both give bit i+j of the
// product from bits i and j) gives c_k = sum of a_i b_j over i+j = k, which
// read as a reflected 128-bit value is the product times x. Every multiplier
// below therefore carries one power of x less than the algebra asks for.
//
// Folding. A 128-bit accumulator A = H x^64 + L that is followed by d more
// message bits contributes A x^d to the message. Modulo P,
//   A x^d = H x^(d+64) + L x^d = H (x^(d+63) mod P) x + L (x^(d-1) mod P) x,
// which is one carry-less multiplication of each half by a fixed constant; the 128-bit sum
// is congruent to A x^d and simply XORs into the data d bits further on.
//
// Finish. The CRC register of the whole message is A x^64 mod P for the last
// accumulator A. First T = H (x^128 mod P) + L x^64 (degree < 128), then
// Barrett reduction: with mu = floor(x^128 / P),
//   T mod P = T + P floor(floor(T / x^64) mu / x^64).
// mu and P have degree 64, one bit too many for a 64-bit operand; both have
// the form x R + c with c their constant coefficient, so the register holds R
// and the lost term c times the other operand is added back by hand where it
// matters (only for P; for mu it lands in the half that is discarded).
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/crc64.hpp"

namespace filecode::digest::clmul {

consteval std::uint64_t reflect64(std::uint64_t value) {
  std::uint64_t out = 0;
  for (int i = 0; i < 64; ++i) {
    out = (out << 1) | ((value >> i) & 1U);
  }
  return out;
}

// x^n mod P, reflected. Multiplying by x is one step of the bit-at-a-time CRC:
// every coefficient moves one bit down and x^63 * x = x^64 = P - x^64.
constexpr std::uint64_t x_power_mod_p(unsigned n) {
  std::uint64_t r = std::uint64_t{1} << 63;  // the polynomial 1
  for (unsigned i = 0; i < n; ++i) {
    r = (r & 1U) != 0 ? (r >> 1) ^ crc64_polynomial_reflected : r >> 1;
  }
  return r;
}

// P in normal form (bit i is the coefficient of x^i), without its x^64.
inline constexpr std::uint64_t polynomial_normal_low = reflect64(crc64_polynomial_reflected);

// floor(x^128 / P) by long division, in normal form without its x^64 (the
// quotient of a degree-128 by a degree-64 polynomial always has degree 64).
struct Division {
  std::uint64_t quotient_low;
  std::uint64_t remainder;
};
consteval Division divide_x128_by_p() {
  // `window` holds the 64 coefficients of the running remainder just below
  // `lead`, the one at x^(64+j) that decides quotient bit j.
  bool lead = true;
  std::uint64_t window = 0;
  std::uint64_t quotient_low = 0;
  for (int j = 64; j >= 0; --j) {
    if (lead) {
      window ^= polynomial_normal_low;  // subtract P x^j
      if (j < 64) {
        quotient_low |= std::uint64_t{1} << j;
      }
    }
    if (j > 0) {
      lead = (window >> 63) != 0;
      window <<= 1;  // x^128 has no lower coefficients to bring down
    }
  }
  return {quotient_low, window};
}
inline constexpr Division barrett_division = divide_x128_by_p();

// A degree-64 polynomial x R + c (normal form, x^64 implied by `low`) as the
// reflected 64-bit operand R; c is dropped and must be added back by hand.
consteval std::uint64_t degree64_operand(std::uint64_t low) {
  return reflect64((std::uint64_t{1} << 63) | (low >> 1));
}

inline constexpr std::uint64_t barrett_mu = degree64_operand(barrett_division.quotient_low);
inline constexpr std::uint64_t barrett_p = degree64_operand(polynomial_normal_low);
// For T = H (x^128 mod P) + L x^64.
inline constexpr std::uint64_t x128_mod_p_operand = x_power_mod_p(127);

// The two multipliers that fold a 128-bit accumulator over `distance` bits:
// the first for its low (high-degree) half, the second for its high half.
struct FoldConstants {
  std::uint64_t for_low_half;
  std::uint64_t for_high_half;
};
constexpr FoldConstants fold_over_bits(unsigned distance) {
  return {x_power_mod_p(distance + 63), x_power_mod_p(distance - 1)};
}
constexpr FoldConstants fold_over_bytes(std::size_t distance) {
  return fold_over_bits(static_cast<unsigned>(8 * distance));
}

// --- Compile-time cross-checks against independent computations ----------

// Carry-less product of two normal-form polynomials of degree < 64.
struct Product {
  std::uint64_t high;  // coefficients x^127 .. x^64
  std::uint64_t low;   // coefficients x^63 .. x^0
};
consteval Product clmul_normal(std::uint64_t a, std::uint64_t b) {
  Product p{0, 0};
  for (int i = 0; i < 64; ++i) {
    if (((b >> i) & 1U) != 0) {
      p.low ^= a << i;
      p.high ^= i == 0 ? 0 : a >> (64 - i);
    }
  }
  return p;
}

// (a * b) mod P in normal form, reducing the 128-bit product bit by bit.
consteval std::uint64_t mulmod_normal(std::uint64_t a, std::uint64_t b) {
  Product p = clmul_normal(a, b);
  for (int i = 63; i >= 0; --i) {
    if (((p.high >> i) & 1U) != 0) {  // x^(64+i) = x^i (P - x^64)
      const Product term = clmul_normal(polynomial_normal_low, std::uint64_t{1} << i);
      p.high ^= (std::uint64_t{1} << i) ^ term.high;
      p.low ^= term.low;
    }
  }
  return p.low;
}

// mu * P = x^128 + remainder: (x^64 + m)(x^64 + p) = x^128 + x^64 (m + p) + m p,
// so everything from x^64 to x^127 must cancel.
consteval bool barrett_quotient_is_exact() {
  const Product mp = clmul_normal(barrett_division.quotient_low, polynomial_normal_low);
  return (barrett_division.quotient_low ^ polynomial_normal_low ^ mp.high) == 0 &&
         mp.low == barrett_division.remainder;
}
static_assert(barrett_quotient_is_exact());
static_assert(reflect64(barrett_division.remainder) == x_power_mod_p(128));
// x^1087 = x^1000 x^87 by repeated steps and by multiplication.
static_assert(x_power_mod_p(1087) == reflect64(mulmod_normal(reflect64(x_power_mod_p(1000)),
                                                             reflect64(x_power_mod_p(87)))));
// P's operand is the reflected polynomial moved up one bit with x^64 at bit 0.
static_assert(barrett_p == ((crc64_polynomial_reflected << 1) | 1U));

}  // namespace filecode::digest::clmul
