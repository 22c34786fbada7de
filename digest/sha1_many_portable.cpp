// One stream at a time on the portable compression: the multi-stream form of
// what every CPU runs, for those with nothing wider.
#include "digest/internal/variants.hpp"

namespace filecode::digest {

void sha1_many_portable(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                        std::size_t block_count) {
  sha1_compress_portable(states[0], blocks[0], block_count);
}

}  // namespace filecode::digest
