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
#include <iostream>
#include <iterator>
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

// Drives the lanes as a reader of files does: each lane that wants bytes
// gets its message's next piece (random sizes, empty ones among them), or its
// end; a free lane the next message; every message's digest must be
// OpenSSL's. The message numbered `dropped` is dropped half-way and restarted
// later from scratch.
void run_messages(Sha1Lanes& lanes, const std::vector<Message>& messages, std::uint64_t seed,
                  std::size_t dropped = ~std::size_t{0}) {
  using Want = Sha1Lanes::Want;
  std::mt19937_64 rng(seed);
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    queue.push_back(i);
  }
  struct Slot {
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
      for (Want want = lanes.want(lane); want != Want::run; want = lanes.want(lane)) {
        if (want == Want::free) {
          if (queue.empty()) {
            break;
          }
          s = Slot{queue.front(), 0};
          queue.pop_front();
          lanes.start(lane);
        } else if (want == Want::digest) {
          EXPECT_EQ(upper_hex(lanes.finish(lane)), messages[s.message].expected)
              << "message " << s.message << " of " << messages[s.message].bytes().size()
              << " bytes in lane " << lane;
          done[s.message] = true;
        } else if (const Bytes bytes = messages[s.message].bytes();
                   drop_pending && s.message == dropped && s.offset >= bytes.size() / 2) {
          lanes.drop(lane);
          drop_pending = false;
          queue.push_back(s.message);
        } else if (s.offset < bytes.size()) {
          const std::uint64_t pick = rng() % 8;
          const std::size_t limit = pick == 0 ? 5000 : pick < 3 ? 200 : 70;
          const std::size_t piece = std::min<std::size_t>(rng() % limit, bytes.size() - s.offset);
          lanes.feed(lane, bytes.data() + s.offset, piece);
          s.offset += piece;
        } else {
          lanes.end(lane);
        }
      }
      any = any || lanes.want(lane) == Want::run;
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

// --- Stepping down, on every ladder this CPU runs ----------------------------------

// Each rung of the ladder under test runs through one of these, which counts
// its calls, checks that no two lanes of a call read the same message (lanes
// beyond a call's messages read zeros, never a copy of one), and calls the
// real variant.
struct Rung {
  Sha1ManyCompress* entry = nullptr;
  std::size_t lanes = 0;
  std::size_t calls = 0;
};
Rung rungs[Sha1Lanes::max_kernels];

template <std::size_t k>
void counted(std::uint32_t* const states[], const std::uint8_t* const blocks[],
             std::size_t block_count) {
  Rung& rung = rungs[k];
  ++rung.calls;
  for (std::size_t i = 0; i < rung.lanes; ++i) {
    for (std::size_t j = i + 1; j < rung.lanes; ++j) {
      if (blocks[i] == blocks[j]) {
        const std::uint8_t* const end = blocks[i] + block_count * sha1_block_size;
        EXPECT_TRUE(std::all_of(blocks[i], end, [](std::uint8_t b) { return b == 0; }))
            << "lanes " << i << " and " << j << " of a call read the same message";
      }
    }
  }
  rung.entry(states, blocks, block_count);
}
Sha1ManyCompress* const counted_entries[] = {counted<0>, counted<1>, counted<2>, counted<3>,
                                             counted<4>};
static_assert(std::size(counted_entries) == Sha1Lanes::max_kernels);

// Every set of the multi-stream variants this CPU runs with distinct lane
// counts, as a ladder (widest first): messages of many lengths, more than
// the lanes, so that they run out one by one and the lanes step down through
// every rung; one message is dropped half-way. Where only a wide variant and
// a narrow one are there (a CPU with AVX-512 and no SHA-NI), this is what
// checks the step between them.
TEST(Sha1Lanes, StepsDownThroughEveryLadderThisCpuRuns) {
  std::vector<const Sha1ManyVariant*> runnable;
  for (const Sha1ManyVariant& v : variants<Sha1ManyCompress>()) {
    if (usable(v)) {
      runnable.push_back(&v);
    }
  }
  std::sort(runnable.begin(), runnable.end(),
            [](const Sha1ManyVariant* a, const Sha1ManyVariant* b) { return a->lanes > b->lanes; });
  ASSERT_LT(runnable.size(), 8U);
  std::size_t ladders = 0;
  for (std::size_t set = 1; set < (std::size_t{1} << runnable.size()); ++set) {
    std::vector<Sha1ManyVariant> ladder;
    std::string names;
    for (std::size_t i = 0; i < runnable.size(); ++i) {
      if (((set >> i) & 1U) != 0) {
        ladder.push_back(*runnable[i]);
        names += (names.empty() ? "" : ",") + std::string(runnable[i]->name);
      }
    }
    bool distinct = ladder.size() <= Sha1Lanes::max_kernels;
    for (std::size_t k = 1; k < ladder.size(); ++k) {
      distinct = distinct && ladder[k].lanes < ladder[k - 1].lanes;
    }
    if (!distinct) {
      continue;
    }
    SCOPED_TRACE(names);
    ++ladders;
    std::vector<const Sha1ManyVariant*> pointers;
    for (std::size_t k = 0; k < ladder.size(); ++k) {
      rungs[k] = {ladder[k].entry, ladder[k].lanes, 0};
      ladder[k].entry = counted_entries[k];
    }
    for (const Sha1ManyVariant& v : ladder) {
      pointers.push_back(&v);
    }
    Sha1Lanes lanes(pointers);
    ASSERT_EQ(lanes.lane_count(), ladder[0].lanes);
    std::vector<Message> messages;
    messages.push_back(make_message(100000, 5, set));
    for (std::size_t i = 0; i < 2 * ladder[0].lanes + 3; ++i) {
      messages.push_back(make_message(i * 997 % 9000, i % 64, set * 100 + i));
    }
    run_messages(lanes, messages, set, 3);
    for (std::size_t k = 0; k < ladder.size(); ++k) {
      EXPECT_GT(rungs[k].calls, 0U) << "rung " << ladder[k].name << " never ran";
    }
  }
  std::cout << ladders << " ladders\n";
}

// --- Calls in the wrong state ----------------------------------------------------

// Each lane takes only the calls that answer what it wants; any other is a
// caller's mistake that would give a wrong digest, and the debug and sanitizer
// builds stop at it.
TEST(Sha1Lanes, CallsInTheWrongStateAreCaught) {
#if defined(NDEBUG)
  GTEST_SKIP() << "assertions are compiled out of this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Want = Sha1Lanes::Want;
  const std::uint8_t block[2 * sha1_block_size] = {};
  // Brings a fresh lane 0 to the state named.
  const auto lanes_at = [&](Want want) {
    Sha1Lanes lanes;
    if (want != Want::free) {
      lanes.start(0);
    }
    if (want == Want::run || want == Want::digest) {
      lanes.feed(0, block, sizeof block);
    }
    if (want == Want::digest) {
      lanes.run();
      lanes.end(0);
      lanes.run();
    }
    EXPECT_EQ(lanes.want(0), want);
    return lanes;
  };
  const struct {
    const char* what;
    Want state;
    void (*call)(Sha1Lanes&, const std::uint8_t*);
  } cases[] = {
      {"start on a started lane", Want::bytes,
       [](Sha1Lanes& l, const std::uint8_t*) { l.start(0); }},
      {"feed before start", Want::free,
       [](Sha1Lanes& l, const std::uint8_t* b) { l.feed(0, b, 1); }},
      {"feed while blocks wait", Want::run,
       [](Sha1Lanes& l, const std::uint8_t* b) { l.feed(0, b, 1); }},
      {"end while blocks wait", Want::run, [](Sha1Lanes& l, const std::uint8_t*) { l.end(0); }},
      {"finish before the end", Want::bytes,
       [](Sha1Lanes& l, const std::uint8_t*) { (void)l.finish(0); }},
      {"finish while blocks wait", Want::run,
       [](Sha1Lanes& l, const std::uint8_t*) { (void)l.finish(0); }},
      {"feed after the digest", Want::digest,
       [](Sha1Lanes& l, const std::uint8_t* b) { l.feed(0, b, 1); }},
      {"drop a free lane", Want::free, [](Sha1Lanes& l, const std::uint8_t*) { l.drop(0); }},
      {"a lane past the count", Want::free,
       [](Sha1Lanes& l, const std::uint8_t*) { (void)l.want(Sha1Lanes::max_lanes); }},
  };
  for (const auto& c : cases) {
    Sha1Lanes lanes = lanes_at(c.state);
    EXPECT_DEATH(c.call(lanes, block), "") << c.what;
  }
#endif
}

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
