#include "support/oracles.hpp"

#include <random>

namespace filecode::testing {

namespace {

std::uint64_t reflect(std::uint64_t value, int width) {
  std::uint64_t out = 0;
  for (int i = 0; i < width; ++i) {
    out = (out << 1) | ((value >> i) & 1U);
  }
  return out;
}

}  // namespace

std::uint64_t bitwise_crc64_xz(std::span<const std::uint8_t> bytes, std::uint64_t crc_before) {
  constexpr std::uint64_t ecma182_normal = 0x42F0E1EBA9EA3693ULL;
  constexpr std::uint64_t top_bit = 1ULL << 63;
  // The register continues where the earlier bytes left it: undo their final
  // inversion and reflection.
  std::uint64_t reg = reflect(~crc_before, 64);
  for (const std::uint8_t byte : bytes) {
    reg ^= reflect(byte, 8) << 56;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & top_bit) != 0 ? (reg << 1) ^ ecma182_normal : reg << 1;
    }
  }
  return reflect(reg, 64) ^ ~0ULL;
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(generator());
  }
  return bytes;
}

}  // namespace filecode::testing
