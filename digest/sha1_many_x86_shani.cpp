// Several SHA-1 messages at once on the x86 SHA extensions: the four-round
// groups of each stream interleaved, group by group. The rounds are
// digest/internal/sha1_x86_shani_rounds.hpp's, the same as the one-message
// compression's.
//
// One stream is bound by the latency of SHA1RNDS4, one group after another.
// The streams' chains are independent, so the core overlaps them: each added
// stream fills cycles that one chain leaves idle, until the SHA1RNDS4 unit is
// busy every cycle. Measured on AMD Zen 5 (EPYC, one core, 256 x 4 KiB in
// L2): 2 streams 1.5x one, 3 streams 1.9x, 4 streams 2.2x, 5 and 6 streams no
// faster than 4; `streams` is that best count.
//
// Only this file and digest/sha1_x86_shani.cpp are compiled with -msha; the
// dispatcher calls it after checking the CPU. Everything but the entry point
// has internal linkage and no standard library function is called.
#include <immintrin.h>

#include "digest/internal/sha1_x86_shani_rounds.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

constexpr std::size_t streams = 4;

}  // namespace

void sha1_many_x86_shani(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                         std::size_t block_count) {
  compress_streams<ShaniStreams, streams>(states, blocks, block_count);
}

}  // namespace filecode::digest
