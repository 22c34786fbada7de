// Every digest variant against published vectors and independent oracles.
// A variant that is not compiled in, or that this CPU cannot run, is reported
// as skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "digest/crc64.hpp"
#include "digest/sha1.hpp"
#include "support/oracles.hpp"

namespace filecode::digest {

// Test names and failure messages show the variant by name.
void PrintTo(const Sha1Variant& variant, std::ostream* os) {
  *os << variant.name;
}
void PrintTo(const Crc64Variant& variant, std::ostream* os) {
  *os << variant.name;
}

namespace {

using filecode::testing::as_bytes;
using filecode::testing::bitwise_crc64_xz;
using filecode::testing::library_crc64_of;
using filecode::testing::library_sha1_hex;
using filecode::testing::random_bytes;

std::string hex(const Sha1Sum& sum) {
  return filecode::testing::upper_hex(sum);
}

// Feeds `bytes` in random pieces (including empty ones) drawn from `rng`:
// mostly short ones, now and then one long enough for the widest loops.
template <typename Feed>
void feed_in_random_pieces(std::span<const std::uint8_t> bytes, std::mt19937_64& rng, Feed feed) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::uint64_t pick = rng() % 16;
    const std::size_t limit = pick == 0 ? 1500 : pick < 4 ? 300 : 70;
    const std::size_t piece = std::min<std::size_t>(rng() % limit, bytes.size() - offset);
    feed(bytes.subspan(offset, piece));
    offset += piece;
  }
}

// GoogleTest names may only hold letters, digits and underscores.
template <typename Variant>
std::string variant_test_name(const ::testing::TestParamInfo<Variant>& param_info) {
  std::string name(param_info.param.name);
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      c = '_';
    }
  }
  return name;
}

// Every length up to this, each at every offset from a 64-byte boundary: the
// widest loads are 64 bytes and the widest strides 256, so this runs every
// loop of every variant many times over, from every misaligned start and into
// every possible tail.
constexpr std::size_t max_length = 4096;
constexpr std::size_t alignments = 64;

// A private heap copy of some bytes that starts `alignment` bytes past a
// 64-byte boundary and ends exactly where its allocation ends, so that a read
// past the end, even by one byte, is caught by AddressSanitizer.
class PlacedCopy {
 public:
  PlacedCopy(std::span<const std::uint8_t> bytes, std::size_t alignment)
      : block_(static_cast<std::uint8_t*>(
            ::operator new (alignment + bytes.size(), std::align_val_t{alignments}))),
        bytes_(block_.get() + alignment, bytes.size()) {
    if (!bytes.empty()) {
      std::memcpy(bytes_.data(), bytes.data(), bytes.size());
    }
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  struct Release {
    void operator()(std::uint8_t* p) const { ::operator delete (p, std::align_val_t{alignments}); }
  };
  std::unique_ptr<std::uint8_t, Release> block_;
  std::span<std::uint8_t> bytes_;
};

// Checks `digest_of` on every prefix of `data` at every alignment against
// `expected[length]`; the references are computed once per length, by the
// caller, so the cost is the variant's alone.
template <typename Digest, typename DigestOf>
void expect_every_length_and_alignment(std::span<const std::uint8_t> data,
                                       const std::vector<Digest>& expected, DigestOf digest_of) {
  for (std::size_t length = 0; length <= data.size(); ++length) {
    for (std::size_t alignment = 0; alignment < alignments; ++alignment) {
      const PlacedCopy copy(data.first(length), alignment);
      ASSERT_EQ(digest_of(copy.bytes()), expected[length])
          << "length " << length << ", alignment " << alignment;
    }
  }
}

// Like feed_in_random_pieces, but every piece is a PlacedCopy of its own at a
// random alignment, so each piece's end is an allocation's end too.
template <typename Feed>
void feed_in_placed_pieces(std::span<const std::uint8_t> bytes, std::mt19937_64& rng, Feed feed) {
  feed_in_random_pieces(bytes, rng, [&](std::span<const std::uint8_t> piece) {
    const PlacedCopy copy(piece, rng() % alignments);
    feed(copy.bytes());
  });
}

// Lengths where block and buffer boundaries fall.
const std::size_t interesting_lengths[] = {
    0,   1,   3,   7,   8,   15,  16,  31,  32,  55,  56,   57,   63,    64,    65,    119,
    120, 127, 128, 129, 255, 256, 257, 511, 512, 513, 1023, 4096, 32767, 32768, 32769, 65536 + 17};

// ---------------------------------------------------------------------------
// SHA-1

class Sha1VariantTest : public ::testing::TestWithParam<Sha1Variant> {
 protected:
  void SetUp() override {
    if (GetParam().compress == nullptr) {
      GTEST_SKIP() << GetParam().name << " is not compiled into this build";
    }
    if (!GetParam().supported()) {
      GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    }
  }
  std::string digest_of(std::string_view text) const {
    return hex(sha1(as_bytes(text), GetParam().compress));
  }
};

TEST_P(Sha1VariantTest, PublishedVectors) {
  // FIPS 180-4 examples and the well-known empty-message digest.
  EXPECT_EQ(digest_of(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(digest_of("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  EXPECT_EQ(digest_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklm"
                      "nopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
            "A49B2446A02C645BF419F995B67091253A04A259");
}

TEST_P(Sha1VariantTest, MillionA) {
  const std::string a(1000000, 'a');
  Sha1 digest(GetParam().compress);
  std::mt19937_64 rng(1);
  feed_in_random_pieces(as_bytes(a), rng, [&](auto piece) { digest.update(piece); });
  EXPECT_EQ(hex(digest.finish()), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST_P(Sha1VariantTest, MatchesLibraryAcrossBoundariesAndSplits) {
  std::mt19937_64 rng(42);
  for (const std::size_t length : interesting_lengths) {
    const auto data = random_bytes(length, length);
    const std::string expected = library_sha1_hex(data);
    EXPECT_EQ(hex(sha1(data, GetParam().compress)), expected) << "length " << length;

    Sha1 pieces(GetParam().compress);
    feed_in_random_pieces(data, rng, [&](auto piece) { pieces.update(piece); });
    EXPECT_EQ(hex(pieces.finish()), expected) << "length " << length << " in pieces";
  }
}

// The portable compression function through the same framing, digest of
// every prefix of `data`.
std::vector<Sha1Sum> portable_sha1_of_prefixes(std::span<const std::uint8_t> data) {
  std::vector<Sha1Sum> sums;
  sums.reserve(data.size() + 1);
  Sha1 running(sha1_compress_portable);
  for (std::size_t length = 0;; ++length) {
    sums.push_back(Sha1(running).finish());
    if (length == data.size()) {
      break;
    }
    running.update(data.subspan(length, 1));
  }
  return sums;
}

TEST_P(Sha1VariantTest, MatchesPortableAtEveryLengthAndAlignment) {
  if (GetParam().compress == sha1_compress_portable) {
    GTEST_SKIP() << "the portable variant is the reference here";
  }
  const auto data = random_bytes(max_length, 2024);
  const std::vector<Sha1Sum> expected = portable_sha1_of_prefixes(data);
  expect_every_length_and_alignment(
      std::span<const std::uint8_t>(data), expected,
      [&](std::span<const std::uint8_t> bytes) { return sha1(bytes, GetParam().compress); });
}

TEST_P(Sha1VariantTest, MatchesPortableInRandomPieces) {
  const auto data = random_bytes(max_length, 2025);
  const std::vector<Sha1Sum> expected = portable_sha1_of_prefixes(data);
  std::mt19937_64 rng(11);
  for (std::size_t length = 0; length <= max_length; ++length) {
    Sha1 pieces(GetParam().compress);
    feed_in_placed_pieces(std::span<const std::uint8_t>(data).first(length), rng,
                          [&](auto piece) { pieces.update(piece); });
    ASSERT_EQ(pieces.finish(), expected[length]) << "length " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Sha1VariantTest, ::testing::ValuesIn(sha1_variants()),
                         variant_test_name<Sha1Variant>);

// ---------------------------------------------------------------------------
// CRC-64/XZ

class Crc64VariantTest : public ::testing::TestWithParam<Crc64Variant> {
 protected:
  void SetUp() override {
    if (GetParam().update == nullptr) {
      GTEST_SKIP() << GetParam().name << " is not compiled into this build";
    }
    if (!GetParam().supported()) {
      GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    }
  }
  std::uint64_t crc_of(std::span<const std::uint8_t> bytes) const {
    return GetParam().update(0, bytes.data(), bytes.size());
  }
};

TEST_P(Crc64VariantTest, CheckValueAndEmpty) {
  EXPECT_EQ(crc_of(as_bytes("123456789")), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc_of({}), 0U);
}

TEST_P(Crc64VariantTest, MatchesOraclesAcrossLengthsAndSplits) {
  std::mt19937_64 rng(7);
  for (const std::size_t length : interesting_lengths) {
    const auto data = random_bytes(length, length + 1000);
    const std::uint64_t expected = library_crc64_of(data);
    EXPECT_EQ(crc_of(data), expected) << "length " << length;

    Crc64 pieces(GetParam().update);
    feed_in_random_pieces(data, rng, [&](auto piece) { pieces.update(piece); });
    EXPECT_EQ(pieces.value(), expected) << "length " << length << " in pieces";
  }
}

// The bytewise reference's CRC of every prefix of `data`, in one pass.
std::vector<std::uint64_t> bytewise_crc64_of_prefixes(std::span<const std::uint8_t> data) {
  std::vector<std::uint64_t> crcs{0};
  crcs.reserve(data.size() + 1);
  for (const std::uint8_t& byte : data) {
    crcs.push_back(crc64_update_bytewise(crcs.back(), &byte, 1));
  }
  return crcs;
}

TEST_P(Crc64VariantTest, MatchesBytewiseAtEveryLengthAndAlignment) {
  if (GetParam().update == crc64_update_bytewise) {
    GTEST_SKIP() << "the bytewise variant is the reference here";
  }
  const auto data = random_bytes(max_length, 2026);
  const std::vector<std::uint64_t> expected = bytewise_crc64_of_prefixes(data);
  expect_every_length_and_alignment(
      std::span<const std::uint8_t>(data), expected,
      [&](std::span<const std::uint8_t> bytes) { return crc_of(bytes); });
}

TEST_P(Crc64VariantTest, MatchesBytewiseInRandomPieces) {
  const auto data = random_bytes(max_length, 2027);
  const std::vector<std::uint64_t> expected = bytewise_crc64_of_prefixes(data);
  std::mt19937_64 rng(13);
  for (std::size_t length = 0; length <= max_length; ++length) {
    Crc64 pieces(GetParam().update);
    feed_in_placed_pieces(std::span<const std::uint8_t>(data).first(length), rng,
                          [&](auto piece) { pieces.update(piece); });
    ASSERT_EQ(pieces.value(), expected[length]) << "length " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Crc64VariantTest, ::testing::ValuesIn(crc64_variants()),
                         variant_test_name<Crc64Variant>);

TEST(Crc64Oracles, BitwiseReferenceAgreesWithLiblzma) {
  // The bit-at-a-time CRC is the definition; liblzma is an outside opinion.
  // They must agree before either can be trusted as an oracle.
  if (!filecode::testing::crc64_library_is_independent()) {
    GTEST_SKIP() << "liblzma is not built for this system";
  }
  EXPECT_EQ(bitwise_crc64_xz(as_bytes("123456789")), 0x995DC9BBDF1939FAULL);
  for (const std::size_t length : {0U, 1U, 8U, 9U, 100U, 1000U}) {
    const auto data = random_bytes(length, length);
    EXPECT_EQ(bitwise_crc64_xz(data), library_crc64_of(data)) << "length " << length;
  }
}

TEST(Crc64Table, EntriesFollowTheReflectedPolynomial) {
  const Crc64Table& table = crc64_table();
  EXPECT_EQ(table[0], 0U);
  // 0x80 reaches the low bit after seven plain shifts; the eighth folds in the
  // polynomial once.
  EXPECT_EQ(table[128], crc64_polynomial_reflected);
}

}  // namespace
}  // namespace filecode::digest
