// Every digest variant against published vectors, an outside library and the
// portable reference. Each check is written once over a traits type per digest
// family and registered for every variant of that family, so a test's name
// says which variant it ran; a variant that is not compiled in, or that this
// CPU cannot run, is reported as skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "digest/internal/crc64_table.hpp"
#include "digest/internal/variants.hpp"
#include "support/oracles.hpp"
#include "support/variant_tests.hpp"

namespace filecode::digest {
namespace {

using filecode::testing::as_bytes;
using filecode::testing::bitwise_crc64_xz;
using filecode::testing::library_crc64_of;
using filecode::testing::library_sha1_hex;
using filecode::testing::random_bytes;
using filecode::testing::register_variant_tests;
using filecode::testing::VariantCheck;
using Bytes = std::span<const std::uint8_t>;

struct Vector {
  std::string input;
  std::string code;  // as the tool prints it
};

struct Sha1Family {
  using Variant = Sha1Variant;
  using Sum = Sha1Sum;
  static constexpr const char* suite = "Sha1Variants";
  static std::span<const Variant> variants() { return digest::variants<Sha1Compress>(); }
  static bool is_reference(const Variant& v) { return v.entry == &sha1_compress_portable; }

  class Digest {
   public:
    explicit Digest(const Variant& v) : digest_(v.entry) {}
    void update(Bytes bytes) { digest_.update(bytes); }
    Sum sum() const { return Sha1(digest_).finish(); }  // a copy, so feeding may go on

   private:
    Sha1 digest_;
  };

  static std::string printed(const Sum& sum) { return filecode::testing::upper_hex(sum); }
  static std::string library(Bytes bytes) { return library_sha1_hex(bytes); }

  static std::vector<Vector> published() {
    // FIPS 180-4 examples, the empty message and the million a's.
    return {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "A49B2446A02C645BF419F995B67091253A04A259"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
  }
};

struct Crc64Family {
  using Variant = Crc64Variant;
  using Sum = std::uint64_t;
  static constexpr const char* suite = "Crc64Variants";
  static std::span<const Variant> variants() { return digest::variants<Crc64Update>(); }
  static bool is_reference(const Variant& v) { return v.entry == &crc64_update_bytewise; }

  class Digest {
   public:
    explicit Digest(const Variant& v) : digest_(v.entry) {}
    void update(Bytes bytes) { digest_.update(bytes); }
    Sum sum() const { return digest_.value(); }

   private:
    Crc64 digest_;
  };

  static std::string printed(Sum sum) { return std::to_string(sum); }
  static std::string library(Bytes bytes) { return std::to_string(library_crc64_of(bytes)); }

  static std::vector<Vector> published() {
    // The catalogue's check value, which has its top bit set, and the empty input.
    return {{"123456789", "11051210869376104954"}, {"", "0"}};
  }
};

// The reference variant through the same framing, the sum of every prefix of
// `data` in one pass.
template <typename Family>
std::vector<typename Family::Sum> reference_sums_of_prefixes(Bytes data) {
  const auto& variants = Family::variants();
  const auto reference = std::find_if(variants.begin(), variants.end(), Family::is_reference);
  typename Family::Digest running(*reference);
  std::vector<typename Family::Sum> sums;
  sums.reserve(data.size() + 1);
  for (std::size_t length = 0;; ++length) {
    sums.push_back(running.sum());
    if (length == data.size()) {
      return sums;
    }
    running.update(data.subspan(length, 1));
  }
}

// Feeds `bytes` in random pieces (including empty ones) drawn from `rng`:
// mostly short ones, now and then one long enough for the widest loops.
template <typename Feed>
void feed_in_random_pieces(Bytes bytes, std::mt19937_64& rng, Feed feed) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::uint64_t pick = rng() % 16;
    const std::size_t limit = pick == 0 ? 1500 : pick < 4 ? 300 : 70;
    const std::size_t piece = std::min<std::size_t>(rng() % limit, bytes.size() - offset);
    feed(bytes.subspan(offset, piece));
    offset += piece;
  }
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
  PlacedCopy(Bytes bytes, std::size_t alignment)
      : block_(static_cast<std::uint8_t*>(
            ::operator new (alignment + bytes.size(), std::align_val_t{alignments}))),
        bytes_(block_.get() + alignment, bytes.size()) {
    if (!bytes.empty()) {
      std::memcpy(bytes_.data(), bytes.data(), bytes.size());
    }
  }
  Bytes bytes() const { return bytes_; }

 private:
  struct Release {
    void operator()(std::uint8_t* p) const { ::operator delete (p, std::align_val_t{alignments}); }
  };
  std::unique_ptr<std::uint8_t, Release> block_;
  std::span<std::uint8_t> bytes_;
};

// Lengths where block and buffer boundaries fall.
const std::size_t interesting_lengths[] = {
    0,   1,   3,   7,   8,   15,  16,  31,  32,  55,  56,   57,   63,    64,    65,    119,
    120, 127, 128, 129, 255, 256, 257, 511, 512, 513, 1023, 4096, 32767, 32768, 32769, 65536 + 17};

// --- The checks, each run for every variant of a family ---------------------

template <typename Family>
typename Family::Sum whole(const typename Family::Variant& v, Bytes bytes) {
  typename Family::Digest digest(v);
  digest.update(bytes);
  return digest.sum();
}

template <typename Family>
typename Family::Sum in_pieces(const typename Family::Variant& v, Bytes bytes,
                               std::mt19937_64& rng) {
  typename Family::Digest digest(v);
  feed_in_random_pieces(bytes, rng, [&](Bytes piece) { digest.update(piece); });
  return digest.sum();
}

template <typename Family>
void published_vectors(const typename Family::Variant& v) {
  std::mt19937_64 rng(1);
  for (const Vector& vector : Family::published()) {
    const Bytes input = as_bytes(vector.input);
    EXPECT_EQ(Family::printed(whole<Family>(v, input)), vector.code) << vector.input.size();
    EXPECT_EQ(Family::printed(in_pieces<Family>(v, input, rng)), vector.code)
        << vector.input.size() << " bytes in pieces";
  }
}

template <typename Family>
void matches_library_across_boundaries_and_splits(const typename Family::Variant& v) {
  std::mt19937_64 rng(42);
  for (const std::size_t length : interesting_lengths) {
    const auto data = random_bytes(length, length);
    const std::string expected = Family::library(data);
    EXPECT_EQ(Family::printed(whole<Family>(v, data)), expected) << "length " << length;
    EXPECT_EQ(Family::printed(in_pieces<Family>(v, data, rng)), expected)
        << "length " << length << " in pieces";
  }
}

template <typename Family>
void matches_reference_at_every_length_and_alignment(const typename Family::Variant& v) {
  if (Family::is_reference(v)) {
    GTEST_SKIP() << v.name << " is the reference here";
  }
  const auto data = random_bytes(max_length, 2024);
  const auto expected = reference_sums_of_prefixes<Family>(data);
  for (std::size_t length = 0; length <= data.size(); ++length) {
    for (std::size_t alignment = 0; alignment < alignments; ++alignment) {
      const PlacedCopy copy(Bytes(data).first(length), alignment);
      ASSERT_EQ(whole<Family>(v, copy.bytes()), expected[length])
          << "length " << length << ", alignment " << alignment;
    }
  }
}

// Every piece is a PlacedCopy of its own at a random alignment, so each piece's
// end is an allocation's end too.
template <typename Family>
void matches_reference_in_placed_pieces(const typename Family::Variant& v) {
  const auto data = random_bytes(max_length, 2025);
  const auto expected = reference_sums_of_prefixes<Family>(data);
  std::mt19937_64 rng(11);
  for (std::size_t length = 0; length <= max_length; ++length) {
    typename Family::Digest digest(v);
    feed_in_random_pieces(Bytes(data).first(length), rng, [&](Bytes piece) {
      const PlacedCopy copy(piece, rng() % alignments);
      digest.update(copy.bytes());
    });
    ASSERT_EQ(digest.sum(), expected[length]) << "length " << length;
  }
}

// --- Registration -------------------------------------------------------------

template <typename Family>
void register_checks() {
  using Variant = typename Family::Variant;
  const std::pair<const char*, VariantCheck<Variant>> checks[] = {
      {"PublishedVectors", published_vectors<Family>},
      {"MatchesLibraryAcrossBoundariesAndSplits",
       matches_library_across_boundaries_and_splits<Family>},
      {"MatchesReferenceAtEveryLengthAndAlignment",
       matches_reference_at_every_length_and_alignment<Family>},
      {"MatchesReferenceInPlacedPieces", matches_reference_in_placed_pieces<Family>},
  };
  register_variant_tests<Variant>(Family::suite, checks, Family::variants());
}

[[maybe_unused]] const bool registered =
    (register_checks<Sha1Family>(), register_checks<Crc64Family>(), true);

// --- The oracles and the table ------------------------------------------------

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

TEST(Crc64Table, EveryEntryIsOneByteThroughTheBitwiseReference) {
  // From a zero register (the CRC "before" is then all ones, undoing the final
  // inversion), one byte i leaves exactly table[i] in the register.
  constexpr Crc64Table table = make_crc64_table();
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    EXPECT_EQ(table[i], ~bitwise_crc64_xz(Bytes(&byte, 1), ~std::uint64_t{0})) << "entry " << i;
  }
}

TEST(Sha1Framing, LengthsPastFourGibAreEncodedInFull) {
  // The framing that every variant shares writes the message's length in
  // bits into the last block. Lengths of 4 GiB and more (bit counts above
  // 2^32, and above 2^35) are reached here from a state that says so, with
  // the last block padded by hand as FIPS 180-4 (5.1.1) lays it out, so
  // that no gigabytes need hashing for it (the huge-file test does that
  // once, natively).
  const std::array<std::uint32_t, 5> words = {0x01234567U, 0x89ABCDEFU, 0xFEDCBA98U,
                                              0x76543210U, 0xF0E1D2C3U};
  for (const std::uint64_t total :
       {(std::uint64_t{1} << 29) - 1, std::uint64_t{1} << 29, std::uint64_t{1} << 32,
        (std::uint64_t{5} << 30) + 55, (std::uint64_t{5} << 30) + 56,
        (std::uint64_t{1} << 40) + 63, (std::uint64_t{1} << 61) - 1}) {
    Sha1State state{};
    state.words = words;
    state.total_bytes = total;
    state.pending_size = static_cast<std::uint32_t>(total % sha1_block_size);
    for (std::size_t i = 0; i < state.pending.size(); ++i) {
      state.pending[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    Sha1State copy = state;
    const Sha1Sum framed = sha1_finish(copy, &sha1_compress_portable);

    std::vector<std::uint8_t> tail(state.pending.begin(),
                                   state.pending.begin() + state.pending_size);
    tail.push_back(0x80);
    while (tail.size() % sha1_block_size != 56) {
      tail.push_back(0);
    }
    const std::uint64_t bits = total * 8;
    for (int shift = 56; shift >= 0; shift -= 8) {
      tail.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    std::array<std::uint32_t, 5> expected = words;
    sha1_compress_portable(expected.data(), tail.data(), tail.size() / sha1_block_size);
    Sha1Sum by_hand{};
    for (std::size_t w = 0; w < 5; ++w) {
      for (std::size_t b = 0; b < 4; ++b) {
        by_hand[4 * w + b] = static_cast<std::uint8_t>(expected[w] >> (24 - 8 * b));
      }
    }
    EXPECT_EQ(framed, by_hand) << "a message of " << total << " bytes";
  }
}

TEST(OneShotHelpers, MatchTheLibraries) {
  const auto data = random_bytes(100000, 5);
  EXPECT_EQ(filecode::testing::upper_hex(sha1(data)), library_sha1_hex(data));
  EXPECT_EQ(crc64(data), library_crc64_of(data));
}

}  // namespace
}  // namespace filecode::digest
