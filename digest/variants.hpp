// Entry points of the instruction-set specific digest variants. Only the
// dispatcher and the tests call these directly; everything else goes through
// sha1_best_compress() and crc64_best_update().
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/sha1.hpp"

namespace filecode::digest {

// x86 SHA extensions (SHA1RNDS4, SHA1NEXTE, SHA1MSG1, SHA1MSG2).
void sha1_compress_shani(Sha1State& state, const std::uint8_t* blocks, std::size_t block_count);

// Carry-less multiplication folding, 128-bit registers.
std::uint64_t crc64_update_pclmul(std::uint64_t crc, const std::uint8_t* data, std::size_t size);
// The same folding on 256-bit and 512-bit registers (VPCLMULQDQ).
std::uint64_t crc64_update_vpclmul256(std::uint64_t crc, const std::uint8_t* data,
                                      std::size_t size);
std::uint64_t crc64_update_vpclmul512(std::uint64_t crc, const std::uint8_t* data,
                                      std::size_t size);

}  // namespace filecode::digest
