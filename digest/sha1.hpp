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

// A computation in progress as plain data: the chaining words, the byte
// count and the pending partial block, and no pointer. It may be copied
// bytewise, saved, or handed to another process, and any bytes at all are
// safe to continue from (pending_size is read modulo the block size), though
// only sha1_init gives a meaningful start.
struct Sha1State {
  std::array<std::uint32_t, 5> words;
  std::uint32_t pending_size;  // bytes in `pending`, below sha1_block_size
  std::uint64_t total_bytes;   // the message length; its bit count wraps at 2^64
  std::array<std::uint8_t, sha1_block_size> pending;
};

void sha1_init(Sha1State& state);
// With the given variant's compression.
void sha1_update(Sha1State& state, std::span<const std::uint8_t> bytes, Sha1Compress* compress);
// Pads, finishes and returns the digest; the state must be initialised again
// before it is fed again.
Sha1Sum sha1_finish(Sha1State& state, Sha1Compress* compress);

// The same with the variant this CPU runs, chosen on first use.
void sha1_update(Sha1State& state, std::span<const std::uint8_t> bytes);
Sha1Sum sha1_finish(Sha1State& state);

// A state bound to one variant, for C++ callers.
class Sha1 {
 public:
  Sha1();
  // With a given variant's compression; the tests use this.
  explicit Sha1(Sha1Compress* compress);

  void update(std::span<const std::uint8_t> bytes) { sha1_update(state_, bytes, compress_); }
  // Pads, finishes and returns the digest. The object must not be fed again.
  Sha1Sum finish() { return sha1_finish(state_, compress_); }

 private:
  Sha1Compress* compress_;
  Sha1State state_{};
};

// The digest of `bytes` in one call.
Sha1Sum sha1(std::span<const std::uint8_t> bytes);

// The name of the variant this CPU runs ("sha-ni", "portable", ...), a
// string literal.
const char* sha1_variant_name();

}  // namespace filecode::digest
