// SHA-1 (FIPS 180-4) as a streaming digest.
//
// The compression of whole 64-byte blocks comes in variants (portable C++, the
// x86 SHA extensions, the ARMv8 SHA1 instructions); a default-constructed Sha1
// uses the fastest one this CPU runs. The class does the buffering, the length
// padding and the final byte order, so every variant shares that framing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace filecode::digest {

inline constexpr std::size_t sha1_block_size = 64;
inline constexpr std::size_t sha1_digest_size = 20;

using Sha1Sum = std::array<std::uint8_t, sha1_digest_size>;

// The chaining words A..E before the first block (FIPS 180-4, section 5.3.1).
inline constexpr std::array<std::uint32_t, 5> sha1_initial_state{
    0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};

// One variant's compression: runs `block_count` consecutive 64-byte blocks
// through the five chaining words A..E in `state`.
using Sha1Compress = void(std::uint32_t* state, const std::uint8_t* blocks,
                          std::size_t block_count);

class Sha1 {
 public:
  Sha1();
  // With a given variant's compression; the tests use this.
  explicit Sha1(Sha1Compress* compress);

  void update(std::span<const std::uint8_t> bytes);
  // Pads, finishes and returns the digest. The object must not be fed again.
  Sha1Sum finish();

 private:
  Sha1Compress* compress_;
  std::array<std::uint32_t, 5> state_;
  std::array<std::uint8_t, sha1_block_size> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The digest of `bytes` in one call.
Sha1Sum sha1(std::span<const std::uint8_t> bytes);

}  // namespace filecode::digest
