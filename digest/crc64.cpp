#include "digest/crc64.hpp"

#include <array>
#include <cstddef>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

// Polynomials modulo the CRC's, in the reflected order the CRC keeps them:
// the top bit is x^0, the lowest x^63.
constexpr std::uint64_t x_to_the_0 = std::uint64_t{1} << 63;

// a * b modulo the polynomial, shift and add.
constexpr std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  for (std::uint64_t bit = x_to_the_0; bit != 0 && a != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
      a ^= bit;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ crc64_polynomial_reflected : b >> 1;
  }
  return product;
}

// x^(2^k) for k = 0..66: enough squarings for x^(8 n) with any 64-bit n.
constexpr std::size_t power_count = 67;
constexpr auto x_to_powers_of_two = [] {
  std::array<std::uint64_t, power_count> powers{};
  powers[0] = x_to_the_0 >> 1;  // x^1
  for (std::size_t k = 1; k < power_count; ++k) {
    powers[k] = multiply(powers[k - 1], powers[k - 1]);
  }
  return powers;
}();

}  // namespace

std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t size_b) {
  // Appending size_b bytes multiplies A's register by x^(8 size_b); the pre-
  // and post-inversions cancel out between the two CRCs (as in zlib's
  // crc32_combine). x^(8 n) is the product of x^(2^(k + 3)) over n's set bits.
  std::uint64_t shift = x_to_the_0;
  for (std::size_t k = 3; size_b != 0; ++k, size_b >>= 1) {
    if ((size_b & 1) != 0) {
      shift = multiply(x_to_powers_of_two[k], shift);
    }
  }
  return multiply(shift, crc_a) ^ crc_b;
}

Crc64::Crc64() : Crc64(best_variant<Crc64Update>().entry) {}

std::uint64_t crc64(std::span<const std::uint8_t> bytes) {
  Crc64 digest;
  digest.update(bytes);
  return digest.value();
}

// The names are string literals, so each view ends in a NUL.
const char* crc64_variant_name() {
  return best_variant<Crc64Update>().name.data();
}

std::uint64_t crc64(std::uint64_t crc, std::span<const std::uint8_t> bytes) {
  return best_variant<Crc64Update>().entry(crc, bytes.data(), bytes.size());
}

}  // namespace filecode::digest
