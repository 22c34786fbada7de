// Arbitrary bytes in arbitrary pieces: every digest variant this CPU runs must
// give the code of the one-shot portable digest, and that must be the code of
// the independent oracles (OpenSSL's SHA-1; the bit-at-a-time CRC-64/XZ).
//
// Input: one byte n, then n % 8 cut positions of two bytes each (little
// endian, taken modulo the data length plus one), then the data. The cuts,
// sorted, split the data into pieces; equal cuts make empty pieces.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "digest/internal/variants.hpp"
#include "support/oracles.hpp"

namespace {

using filecode::digest::Crc64Variant;
using filecode::digest::Sha1Variant;

[[noreturn]] void mismatch(std::string_view variant, const std::string& got,
                           const std::string& expected) {
  std::fprintf(stderr, "fuzz_digest: %.*s gives %s, expected %s\n",
               static_cast<int>(variant.size()), variant.data(), got.c_str(), expected.c_str());
  std::abort();
}

std::string hex(const filecode::digest::Sha1Sum& sum) {
  return filecode::testing::upper_hex(sum);
}

struct Split {
  std::span<const std::uint8_t> data;
  std::vector<std::span<const std::uint8_t>> pieces;
};

Split split(const std::uint8_t* input, std::size_t size) {
  Split result;
  if (size == 0) {
    return result;
  }
  const std::size_t cut_count = input[0] % 8;
  std::size_t header = 1 + 2 * cut_count;
  if (header > size) {
    header = size;
  }
  result.data = std::span<const std::uint8_t>(input + header, size - header);

  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i + 1 < header; i += 2) {
    const std::size_t raw = input[i] | static_cast<std::size_t>(input[i + 1]) << 8;
    cuts.push_back(raw % (result.data.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(result.data.size());
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    result.pieces.push_back(result.data.subspan(start, cut - start));
    start = cut;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  const Split s = split(input, size);

  const std::string sha1_oracle = filecode::testing::library_sha1_hex(s.data);
  filecode::digest::Sha1 portable(filecode::digest::sha1_compress_portable);
  portable.update(s.data);
  const std::string sha1_portable = hex(portable.finish());
  if (sha1_portable != sha1_oracle) {
    mismatch("one-shot portable SHA-1", sha1_portable, sha1_oracle);
  }
  for (const Sha1Variant& variant : filecode::digest::sha1_variants()) {
    if (variant.entry == nullptr || !variant.runs_on(filecode::digest::cpu_features())) {
      continue;
    }
    filecode::digest::Sha1 digest(variant.entry);
    for (const auto piece : s.pieces) {
      digest.update(piece);
    }
    const std::string got = hex(digest.finish());
    if (got != sha1_portable) {
      mismatch(variant.name, got, sha1_portable);
    }
  }

  const std::uint64_t crc_oracle = filecode::testing::bitwise_crc64_xz(s.data);
  const std::uint64_t crc_portable =
      filecode::digest::crc64_update_bytewise(0, s.data.data(), s.data.size());
  if (crc_portable != crc_oracle) {
    mismatch("one-shot bytewise CRC-64", std::to_string(crc_portable), std::to_string(crc_oracle));
  }
  for (const Crc64Variant& variant : filecode::digest::crc64_variants()) {
    if (variant.entry == nullptr || !variant.runs_on(filecode::digest::cpu_features())) {
      continue;
    }
    filecode::digest::Crc64 digest(variant.entry);
    for (const auto piece : s.pieces) {
      digest.update(piece);
    }
    if (digest.value() != crc_portable) {
      mismatch(variant.name, std::to_string(digest.value()), std::to_string(crc_portable));
    }
  }
  return 0;
}
