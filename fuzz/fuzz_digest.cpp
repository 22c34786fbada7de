// Arbitrary bytes in arbitrary pieces: every digest variant this CPU runs must
// give the code of the one-shot portable digest, and that must be the code of
// the independent oracles (OpenSSL's SHA-1; the bit-at-a-time CRC-64/XZ). The
// library's C interface, fed the same pieces (a streaming SHA-1 state, a
// chained CRC) and in one call, must give it too.
//
// The same pieces, with the prefix and the suffix at every cut, are also
// hashed as one batch of independent buffers: by filecode_sha1_many and by
// the lanes on every usable multi-stream variant; each buffer's digest must
// be what filecode_sha1 gives for it alone.
//
// Input: one byte n, then n % 8 cut positions of two bytes each (little
// endian, taken modulo the data length plus one), then the data. The cuts,
// sorted, split the data into pieces; equal cuts make empty pieces.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <filecode/filecode.h>

#include "digest/internal/variants.hpp"
#include "support/oracles.hpp"

namespace {

namespace digest = filecode::digest;
using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void mismatch(std::string_view variant, const std::string& got,
                           const std::string& expected) {
  std::fprintf(stderr, "fuzz_digest: %.*s gives %s, expected %s\n",
               static_cast<int>(variant.size()), variant.data(), got.c_str(), expected.c_str());
  std::abort();
}

// What the one check below needs to know of a digest family.
struct Sha1Family {
  using Digest = digest::Sha1;
  static constexpr std::string_view portable = "one-shot portable SHA-1";
  static constexpr digest::Sha1Compress* portable_entry = digest::sha1_compress_portable;
  static std::span<const digest::Sha1Variant> variants() {
    return digest::variants<digest::Sha1Compress>();
  }
  static std::string oracle(Bytes data) { return filecode::testing::library_sha1_hex(data); }
  static std::string code(Digest& d) { return filecode::testing::upper_hex(d.finish()); }
  // Each piece goes to a bytewise copy of the state so far, as plain data
  // allows; the code text comes from the library.
  static std::string c_interface(const std::vector<Bytes>& pieces) {
    filecode_sha1_state state;
    filecode_sha1_init(&state);
    for (const Bytes piece : pieces) {
      filecode_sha1_state copy;
      std::memcpy(&copy, &state, sizeof state);
      filecode_sha1_update(&copy, piece.data(), piece.size());
      std::memcpy(&state, &copy, sizeof state);
    }
    std::array<std::uint8_t, FILECODE_SHA1_SIZE> sum{};
    filecode_sha1_final(&state, sum.data());
    std::array<char, FILECODE_CODE_SIZE> code{};
    filecode_sha1_code(sum.data(), code.data());
    return code.data();
  }
  static std::string c_interface_one_call(Bytes data) {
    std::array<std::uint8_t, 20> sum{};
    filecode_sha1(data.data(), data.size(), sum.data());
    return filecode::testing::upper_hex(sum);
  }
};

struct Crc64Family {
  using Digest = digest::Crc64;
  static constexpr std::string_view portable = "one-shot bytewise CRC-64";
  static constexpr digest::Crc64Update* portable_entry = digest::crc64_update_bytewise;
  static std::span<const digest::Crc64Variant> variants() {
    return digest::variants<digest::Crc64Update>();
  }
  static std::string oracle(Bytes data) {
    return std::to_string(filecode::testing::bitwise_crc64_xz(data));
  }
  static std::string code(Digest& d) { return std::to_string(d.value()); }
  // The pieces chained, and each piece's CRC on its own combined with the
  // rest, must agree; the code text comes from the library.
  static std::string c_interface(const std::vector<Bytes>& pieces) {
    std::uint64_t crc = 0;
    std::uint64_t combined = 0;
    for (const Bytes piece : pieces) {
      crc = filecode_crc64(crc, piece.data(), piece.size());
      combined = filecode_crc64_combine(combined, filecode_crc64(0, piece.data(), piece.size()),
                                        piece.size());
    }
    if (combined != crc) {
      mismatch("filecode_crc64_combine", std::to_string(combined), std::to_string(crc));
    }
    std::array<char, FILECODE_CODE_SIZE> code{};
    filecode_crc64_code(crc, code.data());
    return code.data();
  }
  static std::string c_interface_one_call(Bytes data) {
    return std::to_string(filecode_crc64(0, data.data(), data.size()));
  }
};

struct Split {
  Bytes data;
  std::vector<Bytes> pieces;
  std::vector<std::size_t> cuts;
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
  result.data = Bytes(input + header, size - header);

  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i + 1 < header; i += 2) {
    const std::size_t raw = input[i] | static_cast<std::size_t>(input[i + 1]) << 8;
    cuts.push_back(raw % (result.data.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  result.cuts = cuts;
  cuts.push_back(result.data.size());
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    result.pieces.push_back(result.data.subspan(start, cut - start));
    start = cut;
  }
  return result;
}

// The portable digest over the whole data must give the oracle's code, and
// every usable variant fed the pieces must give the portable one's.
template <typename Family>
void check(const Split& s) {
  const std::string oracle = Family::oracle(s.data);
  typename Family::Digest portable(Family::portable_entry);
  portable.update(s.data);
  const std::string expected = Family::code(portable);
  if (expected != oracle) {
    mismatch(Family::portable, expected, oracle);
  }
  for (const auto& variant : Family::variants()) {
    if (!digest::usable(variant)) {
      continue;
    }
    typename Family::Digest fed(variant.entry);
    for (const Bytes piece : s.pieces) {
      fed.update(piece);
    }
    const std::string got = Family::code(fed);
    if (got != expected) {
      mismatch(variant.name, got, expected);
    }
  }
  if (const std::string got = Family::c_interface(s.pieces); got != expected) {
    mismatch("the C interface fed the pieces", got, expected);
  }
  if (const std::string got = Family::c_interface_one_call(s.data); got != expected) {
    mismatch("the C interface in one call", got, expected);
  }
}

void check_batches(const Split& s) {
  std::vector<Bytes> buffers = s.pieces;
  for (const std::size_t cut : s.cuts) {
    buffers.push_back(s.data.first(cut));
    buffers.push_back(s.data.subspan(cut));
  }
  const std::size_t count = buffers.size();
  std::vector<std::string> expected;
  std::vector<const void*> data;
  std::vector<const std::uint8_t*> bytes;
  std::vector<std::size_t> sizes;
  for (const Bytes buffer : buffers) {
    std::array<std::uint8_t, 20> sum{};
    filecode_sha1(buffer.data(), buffer.size(), sum.data());
    expected.push_back(filecode::testing::upper_hex(sum));
    data.push_back(buffer.data());
    bytes.push_back(buffer.data());
    sizes.push_back(buffer.size());
  }
  // Rows of 20 bytes, as a C caller has them.
  std::vector<unsigned char> rows(20 * count + 1);
  filecode_sha1_many(count, data.data(), sizes.data(),
                     reinterpret_cast<unsigned char(*)[20]>(rows.data()));
  for (std::size_t i = 0; i < count; ++i) {
    if (const std::string got = filecode::testing::upper_hex(Bytes(rows.data() + 20 * i, 20));
        got != expected[i]) {
      mismatch("filecode_sha1_many", got, expected[i]);
    }
  }
  for (const auto& variant : digest::variants<digest::Sha1ManyCompress>()) {
    if (!digest::usable(variant)) {
      continue;
    }
    digest::Sha1Lanes lanes(variant);
    std::vector<digest::Sha1Sum> sums(count);
    digest::sha1_many(lanes, count, bytes.data(), sizes.data(), sums.data());
    for (std::size_t i = 0; i < count; ++i) {
      if (const std::string got = filecode::testing::upper_hex(sums[i]); got != expected[i]) {
        mismatch(variant.name, got, expected[i]);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  const Split s = split(input, size);
  check<Sha1Family>(s);
  check<Crc64Family>(s);
  check_batches(s);
  return 0;
}
