// CRC-64/XZ: the ECMA-182 polynomial, reflected, register preset to all ones
// and inverted at the end. Check value: "123456789" -> 0x995DC9BBDF1939FA.
//
// The update comes in variants (tables, carry-less multiplication on x86 and
// ARMv8); a default-constructed Crc64 uses the fastest one this CPU runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace filecode::digest {

// ECMA-182 is 0x42F0E1EBA9EA3693 in normal form; this is its bit reversal.
inline constexpr std::uint64_t crc64_polynomial_reflected = 0xC96C5795D7870F42ULL;

// One variant's update. Every variant takes the finished CRC of the bytes so
// far (0 before any byte) and returns the finished CRC with `data` appended;
// the pre- and post-inversion happen inside, so a stream can be cut into
// pieces anywhere without changing the result.
using Crc64Update = std::uint64_t(std::uint64_t crc, const std::uint8_t* data, std::size_t size);

class Crc64 {
 public:
  Crc64();
  // With a given variant's update; the tests use this.
  explicit Crc64(Crc64Update* variant) : update_(variant) {}

  void update(std::span<const std::uint8_t> bytes) {
    crc_ = update_(crc_, bytes.data(), bytes.size());
  }
  std::uint64_t value() const { return crc_; }

 private:
  Crc64Update* update_;
  std::uint64_t crc_ = 0;
};

// The CRC of `bytes` in one call.
std::uint64_t crc64(std::span<const std::uint8_t> bytes);
// The CRC of the bytes that gave `crc`, followed by `bytes`.
std::uint64_t crc64(std::uint64_t crc, std::span<const std::uint8_t> bytes);

// The CRC of A followed by B from the CRCs of A and B and B's length, in time
// logarithmic in the length.
std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t size_b);

// The name of the variant this CPU runs ("vpclmulqdq-512", "slicing-by-8",
// ...), a string literal.
const char* crc64_variant_name();

}  // namespace filecode::digest
