// The multi-stream SHA-1: every lane of every multi-stream variant against
// OpenSSL, through the lanes class as its callers drive it (uneven lengths
// around the block and padding edges, pieces of any size, lanes refilled
// mid-run, a lane dropped half-way, buffers at every alignment), and the
// batch calls, in C++ and through the C interface, on the variant this CPU
// gets. A variant that is not compiled in, or that this CPU cannot run, is
// reported as skipped.
#include <gtest/gtest.h>

#include <filecode/filecode.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "digest/internal/variants.hpp"
#include "support/oracles.hpp"
#include "support/variant_tests.hpp"

namespace filecode::digest {
namespace {

using filecode::testing::library_sha1_hex;
using filecode::testing::random_bytes;
using filecode::testing::register_variant_tests;
using filecode::testing::upper_hex;
using filecode::testing::VariantCheck;
using Bytes = std::span<const std::uint8_t>;

// Lengths where the block and the padding edges fall: the padding fits in the
// last block up to 55 bytes, takes a block of its own from 56 to 63.
const std::size_t edge_lengths[] = {0,   1,   55,  56,  63,  64,   65,   119,
                                    120, 127, 128, 129, 191, 1000, 4096, 3 * 4096 + 7};

// A message at a given offset from a 64-byte boundary, in storage of its own
// that ends where the message ends.
struct Message {
  std::vector<std::uint8_t> storage;
  std::size_t offset = 0;
  std::string expected;
  Bytes bytes() const { return {storage.data() + offset, storage.size() - offset}; }
};

Message make_message(std::size_t length, std::size_t alignment, std::uint64_t seed) {
  Message m;
  const auto content = random_bytes(length, seed);
  m.expected = library_sha1_hex(content);
  // The vector's data is at least 16-byte aligned; the pad brings the start to
  // `alignment` past a 64-byte boundary.
  m.storage.resize(length + 64 + alignment);
  const auto base = reinterpret_cast<std::uintptr_t>(m.storage.data());
  m.offset = (64 - base % 64) % 64 + alignment;
  m.storage.resize(m.offset + length);
  std::copy(content.begin(), content.end(), m.storage.begin() + static_cast<long>(m.offset));
  return m;
}

// Drives the lanes as a reader of files does: each hungry lane gets its
// message's next piece (random sizes, empty ones among them), or its end,
// or the next message; every message's digest must be OpenSSL's. The message
// numbered `dropped` is dropped half-way and restarted later from scratch.
void run_messages(Sha1Lanes& lanes, const std::vector<Message>& messages, std::uint64_t seed,
                  std::size_t dropped = ~std::size_t{0}) {
  std::mt19937_64 rng(seed);
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    queue.push_back(i);
  }
  struct Slot {
    bool busy = false;
    bool ended = false;
    std::size_t message = 0;
    std::size_t offset = 0;
  };
  std::vector<Slot> slots(lanes.lane_count());
  std::vector<bool> done(messages.size(), false);
  bool drop_pending = dropped < messages.size();
  for (;;) {
    bool any = false;
    for (std::size_t lane = 0; lane < slots.size(); ++lane) {
      Slot& s = slots[lane];
      while (lanes.hungry(lane)) {
        if (s.busy) {
          const Bytes bytes = messages[s.message].bytes();
          if (drop_pending && s.message == dropped && s.offset >= bytes.size() / 2) {
            lanes.drop(lane);
            drop_pending = false;
            queue.push_back(s.message);
            s.busy = false;
            continue;
          }
          if (s.offset < bytes.size()) {
            const std::uint64_t pick = rng() % 8;
            const std::size_t limit = pick == 0 ? 5000 : pick < 3 ? 200 : 70;
            const std::size_t piece = std::min<std::size_t>(rng() % limit, bytes.size() - s.offset);
            lanes.feed(lane, bytes.data() + s.offset, piece);
            s.offset += piece;
            continue;
          }
          if (!s.ended && rng() % 2 == 0) {
            lanes.end(lane);  // the padding then goes with the other lanes
            s.ended = true;
            break;
          }
          EXPECT_EQ(upper_hex(lanes.finish(lane)), messages[s.message].expected)
              << "message " << s.message << " of " << bytes.size() << " bytes in lane " << lane;
          done[s.message] = true;
          s.busy = false;
        }
        if (queue.empty()) {
          break;
        }
        s = Slot{true, false, queue.front(), 0};
        queue.pop_front();
        lanes.start(lane);
      }
      any = any || s.busy;
    }
    if (!any) {
      break;
    }
    lanes.run();
  }
  EXPECT_EQ(std::count(done.begin(), done.end(), true), static_cast<long>(messages.size()));
}

// --- The checks, each run for every multi-stream variant -----------------------

// Messages of every edge length, twice over and then some, so that the count
// is no multiple of the lane count and lanes are refilled mid-run; one of
// them dropped half-way.
void edge_lengths_refilled_and_dropped(const Sha1ManyVariant& v) {
  std::vector<Message> messages;
  std::mt19937_64 rng(7);
  for (std::size_t round = 0; round < 2; ++round) {
    for (const std::size_t length : edge_lengths) {
      messages.push_back(make_message(length, rng() % 64, messages.size()));
    }
  }
  for (std::size_t i = 0; i < v.lanes + 3; ++i) {
    messages.push_back(make_message(rng() % 3000, rng() % 64, messages.size()));
  }
  Sha1Lanes lanes(v);
  ASSERT_EQ(lanes.lane_count(), v.lanes);
  run_messages(lanes, messages, 1, messages.size() - 1);
}

// Every alignment from a 64-byte boundary, each with lengths around the edges,
// all lanes at once.
void every_alignment(const Sha1ManyVariant& v) {
  for (std::size_t alignment = 0; alignment < 64; ++alignment) {
    std::vector<Message> messages;
    for (const std::size_t length : {0, 1, 63, 64, 65, 120, 200, 1000}) {
      messages.push_back(make_message(length + alignment, alignment, alignment * 100 + length));
    }
    Sha1Lanes lanes(v);
    run_messages(lanes, messages, alignment);
  }
}

// Lanes of very different lengths, so that short ones end and are refilled
// many times while a long one runs on.
void one_long_among_many_short(const Sha1ManyVariant& v) {
  std::vector<Message> messages;
  messages.push_back(make_message(200000, 3, 99));
  for (std::size_t i = 0; i < 6 * v.lanes + 1; ++i) {
    messages.push_back(make_message(i * 37 % 700, i % 64, i));
  }
  Sha1Lanes lanes(v);
  run_messages(lanes, messages, 5);
}

// --- Registration ---------------------------------------------------------------

[[maybe_unused]] const bool registered = [] {
  const std::pair<const char*, VariantCheck<Sha1ManyVariant>> checks[] = {
      {"EdgeLengthsRefilledAndDropped", edge_lengths_refilled_and_dropped},
      {"EveryAlignment", every_alignment},
      {"OneLongAmongManyShort", one_long_among_many_short},
  };
  register_variant_tests<Sha1ManyVariant>("Sha1ManyVariants", checks, variants<Sha1ManyCompress>());
  return true;
}();

// --- The batch calls, on this CPU's choice ---------------------------------------

// Batches through the C interface and the C++ call: empty, one buffer, NULL
// with size 0, uneven sizes in no order, and more buffers than the
// largest-first heap holds.
TEST(Sha1Many, BatchesMatchOpenSsl) {
  std::mt19937_64 rng(3);
  // 70,000 is more than the largest-first heap holds at once, so it slides.
  const std::vector<std::size_t> counts = {0, 1, 2, 17, 40, 700, 70000};
  for (const std::size_t count : counts) {
    std::vector<Message> messages;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t pick = count > 1000 ? 3 : rng() % 4;
      const std::size_t length = pick == 0   ? edge_lengths[rng() % std::size(edge_lengths)]
                                 : pick == 1 ? rng() % 20000
                                             : rng() % 300;
      messages.push_back(make_message(length, rng() % 64, count * 1000 + i));
    }
    std::vector<const void*> data(count);
    std::vector<const std::uint8_t*> bytes(count);
    std::vector<std::size_t> sizes(count);
    for (std::size_t i = 0; i < count; ++i) {
      sizes[i] = messages[i].bytes().size();
      bytes[i] = sizes[i] == 0 && i % 2 == 0 ? nullptr : messages[i].bytes().data();
      data[i] = bytes[i];
    }
    // Rows of 20 bytes, as a C caller has them.
    std::vector<unsigned char> rows(20 * count + 1);
    filecode_sha1_many(count, data.data(), sizes.data(),
                       reinterpret_cast<unsigned char(*)[20]>(rows.data()));
    std::vector<Sha1Sum> digests(count);
    sha1_many(count, bytes.data(), sizes.data(), digests.data());
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(upper_hex(Bytes(rows.data() + 20 * i, 20)), messages[i].expected)
          << "C interface, buffer " << i << " of " << count << ", " << sizes[i] << " bytes";
      EXPECT_EQ(upper_hex(digests[i]), messages[i].expected)
          << "buffer " << i << " of " << count << ", " << sizes[i] << " bytes";
    }
  }
}

TEST(Sha1Many, NothingToDoTouchesNothing) {
  filecode_sha1_many(0, nullptr, nullptr, nullptr);
  const void* data[] = {nullptr};
  const std::size_t sizes[] = {0};
  unsigned char digest[1][20] = {};
  filecode_sha1_many(1, data, sizes, digest);
  EXPECT_EQ(upper_hex(Bytes(digest[0], 20)), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

}  // namespace
}  // namespace filecode::digest
