// SHA-1 (FIPS 180-4) as a streaming digest.
//
// The compression function comes in several variants (portable C++, x86 SHA
// extensions, ...). Each variant processes whole 64-byte blocks; the Sha1 class
// does the buffering, the length padding and the final byte order, so every
// variant shares exactly the same framing code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace filecode::digest {

inline constexpr std::size_t sha1_block_size = 64;
inline constexpr std::size_t sha1_digest_size = 20;

using Sha1State = std::array<std::uint32_t, 5>;
using Sha1Sum = std::array<std::uint8_t, sha1_digest_size>;

// Runs the compression function over `block_count` consecutive 64-byte blocks.
using Sha1CompressFn = void (*)(Sha1State& state, const std::uint8_t* blocks,
                                std::size_t block_count);

struct Sha1Variant {
  std::string_view name;
  Sha1CompressFn compress;  // null where the variant is not compiled in
  bool (*supported)();      // whether this CPU can run it
};

// Every known variant, the portable one first. Variants that were not compiled
// for this target are listed with a null `compress`, so callers can report
// them as skipped rather than silently missing.
std::span<const Sha1Variant> sha1_variants();

// The fastest variant this CPU supports, chosen once on first use.
Sha1CompressFn sha1_best_compress();

void sha1_compress_portable(Sha1State& state, const std::uint8_t* blocks, std::size_t block_count);

class Sha1 {
 public:
  Sha1() : Sha1(sha1_best_compress()) {}
  explicit Sha1(Sha1CompressFn compress);

  void update(std::span<const std::uint8_t> bytes);
  // Pads, finishes and returns the digest. The object must not be fed again.
  Sha1Sum finish();

 private:
  Sha1CompressFn compress_;
  Sha1State state_;
  std::array<std::uint8_t, sha1_block_size> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// One-shot convenience, mainly for tests and benchmarks.
Sha1Sum sha1(std::span<const std::uint8_t> bytes, Sha1CompressFn compress = sha1_best_compress());

}  // namespace filecode::digest
