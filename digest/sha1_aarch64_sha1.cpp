// SHA-1 compression on the ARMv8 SHA1 instructions, one message: the rounds
// are digest/internal/sha1_aarch64_sha1_rounds.hpp's, with a single stream;
// the header explains the register layout.
//
// Only this file and digest/sha1_many_aarch64_sha1.cpp are compiled with the
// crypto extension; the dispatcher calls it after the OS has reported the
// instructions. Everything but the entry point has internal linkage and no
// standard library function is called.
#include <arm_neon.h>

#include "digest/internal/sha1_aarch64_sha1_rounds.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

void sha1_compress_aarch64_sha1(std::uint32_t* state, const std::uint8_t* blocks,
                                std::size_t block_count) {
  std::uint32_t* const states[1] = {state};
  const std::uint8_t* const starts[1] = {blocks};
  compress_streams<Armv8Streams, 1>(states, starts, block_count);
}

}  // namespace filecode::digest
