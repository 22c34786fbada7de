// CRC-64/XZ one table lookup per byte: the reference every other variant must
// match.
#include "digest/internal/crc64_table.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

constexpr Crc64Table table = make_crc64_table();

}  // namespace

std::uint64_t crc64_update_bytewise(std::uint64_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint64_t reg = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    reg = table[(reg ^ data[i]) & 0xFFU] ^ (reg >> 8);
  }
  return ~reg;
}

}  // namespace filecode::digest
