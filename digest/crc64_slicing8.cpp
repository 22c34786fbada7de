// CRC-64/XZ eight bytes per step with eight derived tables: the portable fast
// path, and where the carry-less variants finish their last few bytes.
//
// The eight bytes are assembled little-endian by shifts, not loaded as one
// word, so the code is the same on big-endian machines.
#include <array>

#include "digest/internal/crc64_table.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

// slicing[k][i] is the register contribution of byte value i followed by k zero
// bytes, which lets eight input bytes be folded in with eight independent lookups.
using SlicingTables = std::array<Crc64Table, 8>;

constexpr SlicingTables make_slicing_tables() {
  SlicingTables tables{};
  tables[0] = make_crc64_table();
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint64_t prev = tables[k - 1][i];
      tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFFU];
    }
  }
  return tables;
}

constexpr SlicingTables slicing = make_slicing_tables();

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

}  // namespace

std::uint64_t crc64_update_slicing8(std::uint64_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint64_t reg = ~crc;
  while (size >= 8) {
    reg ^= load_le64(data);
    reg = slicing[7][reg & 0xFFU] ^ slicing[6][(reg >> 8) & 0xFFU] ^
          slicing[5][(reg >> 16) & 0xFFU] ^ slicing[4][(reg >> 24) & 0xFFU] ^
          slicing[3][(reg >> 32) & 0xFFU] ^ slicing[2][(reg >> 40) & 0xFFU] ^
          slicing[1][(reg >> 48) & 0xFFU] ^ slicing[0][reg >> 56];
    data += 8;
    size -= 8;
  }
  while (size > 0) {
    reg = slicing[0][(reg ^ *data++) & 0xFFU] ^ (reg >> 8);
    --size;
  }
  return ~reg;
}

}  // namespace filecode::digest
