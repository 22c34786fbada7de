// SHA-1 compression on the x86 SHA extensions, one message: the rounds are
// digest/internal/sha1_x86_shani_rounds.hpp's, with a single stream. This is
// the tool's own hot path; the header explains the register layout and why
// the speed is set by the latency of SHA1RNDS4.
//
// Only this file and digest/sha1_many_x86_shani.cpp are compiled with -msha;
// the dispatcher calls it after checking the CPU. Everything but the entry
// point has internal linkage and no standard library function is called.
#include <immintrin.h>

#include "digest/internal/sha1_x86_shani_rounds.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

void sha1_compress_x86_shani(std::uint32_t* state, const std::uint8_t* blocks,
                             std::size_t block_count) {
  std::uint32_t* const states[1] = {state};
  const std::uint8_t* const starts[1] = {blocks};
  compress_streams<ShaniStreams, 1>(states, starts, block_count);
}

}  // namespace filecode::digest
