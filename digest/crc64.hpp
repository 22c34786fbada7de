// CRC-64/XZ: the ECMA-182 polynomial, reflected, register preset to all ones
// and inverted at the end. Check value: "123456789" -> 0x995DC9BBDF1939FA.
//
// All update functions share one convention: they take the finished CRC of the
// bytes so far (0 before any byte) and return the finished CRC with `data`
// appended. The pre- and post-inversion happen inside, so a stream can be cut
// into chunks anywhere without changing the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace filecode::digest {

// ECMA-182 is 0x42F0E1EBA9EA3693 in normal form; this is its bit reversal.
inline constexpr std::uint64_t crc64_polynomial_reflected = 0xC96C5795D7870F42ULL;

using Crc64Table = std::array<std::uint64_t, 256>;

// Entry i is the register after shifting the byte value i through eight
// reflected polynomial steps.
const Crc64Table& crc64_table();

using Crc64UpdateFn = std::uint64_t (*)(std::uint64_t crc, const std::uint8_t* data,
                                        std::size_t size);

// One table lookup per byte: the reference every other variant must match.
std::uint64_t crc64_update_bytewise(std::uint64_t crc, const std::uint8_t* data, std::size_t size);
// Eight bytes per step with eight derived tables: the portable fast path.
std::uint64_t crc64_update_slicing8(std::uint64_t crc, const std::uint8_t* data, std::size_t size);

struct Crc64Variant {
  std::string_view name;
  Crc64UpdateFn update;  // null where the variant is not compiled in
  bool (*supported)();   // whether this CPU can run it
};

// Every known variant, in increasing order of preference. Variants that were
// not compiled for this target are listed with a null `update`.
std::span<const Crc64Variant> crc64_variants();

// The most preferred variant this CPU supports, chosen once on first use.
Crc64UpdateFn crc64_best_update();

class Crc64 {
 public:
  Crc64() : Crc64(crc64_best_update()) {}
  explicit Crc64(Crc64UpdateFn update_fn) : update_(update_fn) {}

  void update(std::span<const std::uint8_t> bytes) {
    crc_ = update_(crc_, bytes.data(), bytes.size());
  }
  std::uint64_t value() const { return crc_; }

 private:
  Crc64UpdateFn update_;
  std::uint64_t crc_ = 0;
};

}  // namespace filecode::digest
