// The CRC-64 lookup table, computed at compile time from the polynomial: no
// start-up work, and read-only for the whole run.
#pragma once

#include <array>
#include <cstdint>

#include "digest/crc64.hpp"

namespace filecode::digest {

using Crc64Table = std::array<std::uint64_t, 256>;

// Entry i: start from i and shift it through eight reflected polynomial steps.
constexpr Crc64Table make_crc64_table() {
  Crc64Table table{};
  for (std::uint64_t i = 0; i < table.size(); ++i) {
    std::uint64_t reg = i;
    for (int step = 0; step < 8; ++step) {
      reg = (reg & 1U) != 0 ? (reg >> 1) ^ crc64_polynomial_reflected : reg >> 1;
    }
    table[i] = reg;
  }
  return table;
}

}  // namespace filecode::digest
