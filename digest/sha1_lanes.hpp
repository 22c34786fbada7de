// SHA-1 of many messages at once, on one thread.
//
// One SHA-1 message is a chain of dependent rounds, so a core that hashes one
// message waits on that chain most of the time. Independent messages fill the
// gaps: several streams of the SHA instructions interleaved, or one message
// per 32-bit lane of a vector register. Sha1Lanes runs up to max_lanes
// messages ("lanes") side by side on the multi-stream variants chosen for this
// CPU, and leaves to its caller where the bytes come from. Each lane says
// what it waits for, and takes only the calls that answer it:
//
//   Sha1Lanes lanes;
//   loop:
//     for each lane, as long as it waits for the caller:
//       want(lane) == free:    start(lane) with the next message, if any
//       want(lane) == bytes:   feed(lane, next piece, size), or end(lane)
//                              once the message is all in, or drop(lane)
//       want(lane) == digest:  digest = finish(lane); the lane is free
//     if no lane wants run: done
//     lanes.run();   // returns once some lane waits for the caller
//
// - Each lane keeps its own partial block and its own length, so pieces of
//   any size may be fed, each lane its own; a lane's digest is exactly
//   SHA-1 of the concatenation of what it was fed.
// - Lanes are independent: finishing or dropping one changes nothing in the
//   others, whatever point they have reached.
// - A lane's bytes are read in place, not copied (but for its last partial
//   block); they must stay valid and unchanged until the lane wants bytes
//   again, or is dropped.
// - Step down, never idle: the default-constructed class knows a ladder of
//   variants, the widest first (on AVX-512 and SHA-NI: 16 vector lanes, 8
//   vector lanes, 4 interleaved SHA-NI streams, one stream). Each run of the
//   compression gives the lanes that have blocks to the narrowest variant
//   that takes them all; its lanes beyond those run on dummy state and
//   zeros, never on a copy of a message. So a batch whose messages run out
//   finishes its last few on narrower variants, and its last message on the
//   one-stream variant that Sha1 uses.
// - Calls in the wrong state (feed() on a lane that waits for run(),
//   finish() before the digest is ready, ...) are caught by assertions in the
//   debug and sanitizer builds.
//
// The object allocates nothing, throws nothing and holds no resource: it may
// live on the stack (it is a few KiB) and be dropped at any point. It is not
// thread-safe; use one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "digest/sha1.hpp"

namespace filecode::digest {

// One multi-stream variant's compression: runs `block_count` consecutive
// 64-byte blocks of each of the variant's lanes. Lane i's chaining words A..E
// are states[i][0..4] and its blocks start at blocks[i]. Every lane the
// variant has must be given a state and blocks; the states are distinct.
using Sha1ManyCompress = void(std::uint32_t* const states[], const std::uint8_t* const blocks[],
                              std::size_t block_count);

template <typename Entry>
struct Variant;
using Sha1ManyVariant = Variant<Sha1ManyCompress>;

class Sha1Lanes {
 public:
  static constexpr std::size_t max_lanes = 16;
  // The most variants a ladder holds.
  static constexpr std::size_t max_kernels = 5;

  // What a lane waits for.
  enum class Want : std::uint8_t {
    free,    // a new message: start()
    bytes,   // the next piece: feed(), or end() after the last one
    run,     // compression: run()
    digest,  // its padding is compressed: finish()
  };

  // On the ladder of multi-stream variants chosen for this CPU.
  Sha1Lanes();
  // On given variants and on no other (tests, benchmarks): the widest first,
  // each with fewer lanes than the one before; one alone runs every call.
  explicit Sha1Lanes(std::span<const Sha1ManyVariant* const> ladder);
  explicit Sha1Lanes(const Sha1ManyVariant& variant);

  // How many lanes are worth filling at once: 1..max_lanes (the widest
  // variant's). Lanes are numbered 0..lane_count()-1.
  std::size_t lane_count() const { return kernels_[0].lanes; }

  Want want(std::size_t lane) const;
  // Begins a new message in a free lane; it then wants bytes.
  void start(std::size_t lane);
  // The next piece of the message of a lane that wants bytes. size may be 0
  // (data may then be null). The bytes must stay valid and unchanged until
  // the lane wants bytes again. A lane fed a whole block or more wants run.
  void feed(std::size_t lane, const std::uint8_t* data, std::size_t size);
  // Marks the end of the message of a lane that wants bytes; its padding is
  // then compressed by run(), with the other lanes.
  void end(std::size_t lane);
  // Compresses the lanes that want run until at least one of them wants
  // bytes or its digest is ready; returns at once if none wants run.
  void run();
  // The digest of a lane whose padding is compressed; the lane is free again.
  Sha1Sum finish(std::size_t lane);
  // Frees a lane that is not free, without a digest, wherever it stands; its
  // bytes are no longer read.
  void drop(std::size_t lane);

 private:
  enum class Phase : std::uint8_t { free, open, ended, done };
  // One lane's message: its framing, kept apart from the compression.
  struct LaneState {
    std::array<std::uint32_t, 5> state;
    // What was fed and is not compressed yet, once the partial block in the
    // tail is whole (tail_size == 64) or empty.
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t total;  // bytes fed, for the padding
    // A partial block (under 64 bytes), a whole one waiting (64), or after
    // end() the padded last block or two (64 or 128); compressed from
    // tail_start on.
    std::size_t tail_size;
    std::size_t tail_start;
    Phase phase = Phase::free;
    std::array<std::uint8_t, 2 * sha1_block_size> tail;
  };
  struct Kernel {
    Sha1ManyCompress* entry;
    std::size_t lanes;
  };

  // How many blocks the lane can compress now in one run, and from where.
  static std::size_t ready(const LaneState& lane, const std::uint8_t*& from);
  static void advance(LaneState& lane, std::size_t blocks);
  static void settle(LaneState& lane);
  static Want want_of(const LaneState& lane);
  // The variant for `count` lanes with blocks: the narrowest that has as
  // many lanes, else the widest.
  const Kernel& kernel_for(std::size_t count) const;
  // Compresses `blocks` blocks of each of the `count` lanes numbered in
  // `which` on `kernel`, its other lanes on dummies.
  void compress(const Kernel& kernel, const std::uint8_t which[], std::size_t count,
                std::size_t blocks);

  std::array<Kernel, max_kernels> kernels_{};
  std::size_t kernel_count_ = 0;
  std::array<LaneState, max_lanes> lanes_;
  // Where the lanes that a call runs on dummies write their state.
  std::array<std::array<std::uint32_t, 5>, max_lanes> dummy_states_{};
};

// The SHA-1 of each of `count` independent buffers: digests[i] of the
// sizes[i] bytes at data[i] (data[i] may be null when sizes[i] is 0), on the
// calling thread. The largest buffers go first, so that the lanes end
// together. The second form is the C interface's, taken as it comes.
void sha1_many(std::size_t count, const std::uint8_t* const data[], const std::size_t sizes[],
               Sha1Sum digests[]);
void sha1_many(std::size_t count, const void* const data[], const std::size_t sizes[],
               unsigned char digests[][sha1_digest_size]);
// The same on given lanes (a given variant: tests, benchmarks); they must all
// be free, and are free again after.
void sha1_many(Sha1Lanes& lanes, std::size_t count, const std::uint8_t* const data[],
               const std::size_t sizes[], Sha1Sum digests[]);

}  // namespace filecode::digest
