// The C interface to the multi-stream SHA-1: many independent buffers, each
// its own digest, on the calling thread.
#include "digest/sha1_lanes.hpp"
#include "filecode/filecode.h"

extern "C" void filecode_sha1_many(size_t count, const void* const data[], const size_t sizes[],
                                   unsigned char digests[][FILECODE_SHA1_SIZE]) FILECODE_NOEXCEPT {
  filecode::digest::sha1_many(count, data, sizes, digests);
}
