// One message on the one-stream variant this CPU gets, the one Sha1 and
// filecode_sha1 run: the multi-stream family's one-lane row, where every
// ladder of the lanes ends. It forwards rather than compressing itself, so
// that a one-stream variant without a multi-stream twin still finishes a
// batch's last message at its full speed.
#include "digest/internal/variants.hpp"

namespace filecode::digest {

void sha1_many_one_stream(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                          std::size_t block_count) {
  best_variant<Sha1Compress>().entry(states[0], blocks[0], block_count);
}

}  // namespace filecode::digest
