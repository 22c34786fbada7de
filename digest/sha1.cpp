#include "digest/sha1.hpp"

#include <algorithm>
#include <cstring>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

Sha1::Sha1() : Sha1(sha1_best_variant().entry) {}

Sha1::Sha1(Sha1Compress* compress) : compress_(compress), state_(sha1_initial_state) {}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  total_bytes_ += bytes.size();
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();

  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, sha1_block_size - pending_size_);
    std::memcpy(pending_.data() + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < sha1_block_size) {
      return;
    }
    compress_(state_.data(), pending_.data(), 1);
    pending_size_ = 0;
  }

  const std::size_t whole_blocks = size / sha1_block_size;
  if (whole_blocks > 0) {
    compress_(state_.data(), data, whole_blocks);
    data += whole_blocks * sha1_block_size;
    size -= whole_blocks * sha1_block_size;
  }

  if (size > 0) {
    std::memcpy(pending_.data(), data, size);
    pending_size_ = size;
  }
}

Sha1Sum Sha1::finish() {
  // Padding: one 0x80 byte, zeros up to 56 mod 64, then the message length in
  // bits as a 64-bit big-endian number. The bit count wraps modulo 2^64 as the
  // standard prescribes; files never get near that.
  const std::uint64_t bit_count = total_bytes_ * 8U;
  std::array<std::uint8_t, 2 * sha1_block_size> tail{};
  std::memcpy(tail.data(), pending_.data(), pending_size_);
  tail[pending_size_] = 0x80;
  const std::size_t tail_size =
      pending_size_ + 1 + 8 <= sha1_block_size ? sha1_block_size : 2 * sha1_block_size;
  for (std::size_t i = 0; i < 8; ++i) {
    tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bit_count >> (8 * i));
  }
  compress_(state_.data(), tail.data(), tail_size / sha1_block_size);

  Sha1Sum sum{};
  for (std::size_t word = 0; word < state_.size(); ++word) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      sum[word * 4 + byte] = static_cast<std::uint8_t>(state_[word] >> (24 - 8 * byte));
    }
  }
  return sum;
}

Sha1Sum sha1(std::span<const std::uint8_t> bytes) {
  Sha1 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace filecode::digest
