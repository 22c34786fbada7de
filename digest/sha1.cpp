/*
 * Keeps the state of one SHA-1 message. Update copies bytes into a partial block until it holds
 * 64, passes whole blocks straight from the input to a compression function, and buffers the
 * remainder. Finish pads what is left, compresses it and returns the digest. The overloads without
 * a compression function, and Sha1, use the best variant for the running CPU.
 */
#include "digest/sha1.hpp"

#include <algorithm>
#include <cstring>

#include "digest/internal/sha1_frame.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

Sha1::Sha1() : Sha1(best_variant<Sha1Compress>().entry) {}

Sha1::Sha1(Sha1Compress* compress) : compress_(compress) {
  sha1_init(state_);
}

void sha1_init(Sha1State& state) {
  state = Sha1State{};
  state.words = sha1_initial_state;
}

void sha1_update(Sha1State& state, std::span<const std::uint8_t> bytes, Sha1Compress* compress) {
  state.total_bytes += bytes.size();
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  std::size_t pending_size = state.pending_size % sha1_block_size;

  // Tops up the buffered block first. With 60 bytes pending and 10 arriving, 4 complete the block,
  // which is compressed, and the other 6 are buffered below.
  if (pending_size > 0) {
    const std::size_t take = std::min(size, sha1_block_size - pending_size);
    std::memcpy(state.pending.data() + pending_size, data, take);
    pending_size += take;
    data += take;
    size -= take;
    if (pending_size < sha1_block_size) {
      state.pending_size = static_cast<std::uint32_t>(pending_size);
      return;
    }
    compress(state.words.data(), state.pending.data(), 1);
    pending_size = 0;
  }

  // Whole blocks are hashed in place, without copying them into the buffer.
  const std::size_t whole_blocks = size / sha1_block_size;
  if (whole_blocks > 0) {
    compress(state.words.data(), data, whole_blocks);
    data += whole_blocks * sha1_block_size;
    size -= whole_blocks * sha1_block_size;
  }

  if (size > 0) {
    std::memcpy(state.pending.data(), data, size);
    pending_size = size;
  }
  state.pending_size = static_cast<std::uint32_t>(pending_size);
}

Sha1Sum sha1_finish(Sha1State& state, Sha1Compress* compress) {
  const std::size_t pending_size = state.pending_size % sha1_block_size;
  // There is room for two blocks because 56 or more pending bytes leave no space for the 0x80 byte
  // and the 8-byte length. For example, 56 + 1 + 8 = 65 bytes, so the tail pads to 128.
  std::array<std::uint8_t, 2 * sha1_block_size> tail;
  std::memcpy(tail.data(), state.pending.data(), pending_size);
  const std::size_t tail_size = sha1_pad(tail.data(), pending_size, state.total_bytes);
  // The state's words are changed in place, so calling finish a second time does not give the same
  // digest.
  compress(state.words.data(), tail.data(), tail_size / sha1_block_size);
  return sha1_digest_of(state.words);
}

void sha1_update(Sha1State& state, std::span<const std::uint8_t> bytes) {
  sha1_update(state, bytes, best_variant<Sha1Compress>().entry);
}

Sha1Sum sha1_finish(Sha1State& state) {
  return sha1_finish(state, best_variant<Sha1Compress>().entry);
}

// The names are string literals, so each view ends in a NUL.
const char* sha1_variant_name() {
  return best_variant<Sha1Compress>().name.data();
}

Sha1Sum sha1(std::span<const std::uint8_t> bytes) {
  Sha1 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace filecode::digest
