// Several SHA-1 messages at once on the ARMv8 SHA1 instructions: the
// four-round groups of each stream interleaved, group by group. The rounds
// are digest/internal/sha1_aarch64_sha1_rounds.hpp's, the same as the
// one-message compression's.
//
// One stream waits on the latency of SHA1C/SHA1P/SHA1M from one group to the
// next. Independent streams fill that wait. On cores that issue one of
// these instructions per cycle with a latency of two to four cycles (the
// Cortex-A7x and Neoverse N1/V1 optimisation guides list such figures), two
// to four streams fill it; three is the count here, unmeasured on hardware
// (the tests run it under qemu, which checks the results, not the speed).
//
// Only this file and digest/sha1_aarch64_sha1.cpp are compiled with the
// crypto extension; the dispatcher calls it after the OS has reported the
// instructions. Everything but the entry point has internal linkage and no
// standard library function is called.
#include <arm_neon.h>

#include "digest/internal/sha1_aarch64_sha1_rounds.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

constexpr std::size_t streams = 3;

}  // namespace

void sha1_many_aarch64_sha1(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                            std::size_t block_count) {
  compress_streams<Armv8Streams, streams>(states, blocks, block_count);
}

}  // namespace filecode::digest
