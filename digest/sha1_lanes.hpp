// SHA-1 of many messages at once, on one thread.
//
// One SHA-1 message is a chain of dependent rounds, so a core that hashes one
// message waits on that chain most of the time. Independent messages fill the
// gaps: several streams of the SHA instructions interleaved, or one message
// per 32-bit lane of a vector register. Sha1Lanes runs up to max_lanes
// messages ("lanes") side by side on the multi-stream variant chosen for this
// CPU, and leaves to its caller where the bytes come from:
//
//   Sha1Lanes lanes;
//   for each free lane:  lanes.start(lane); lanes.feed(lane, piece, size);
//   loop:
//     lanes.run();                       // returns once some lane is hungry
//     for each hungry lane:
//       more bytes?      lanes.feed(lane, next piece, size);
//       end of message?  digest = lanes.finish(lane);  then start the next
//       read failed?     lanes.drop(lane);              then start the next
//
// - Each lane keeps its own partial block and its own length, so pieces of
//   any size may be fed, each lane its own; a lane's digest is exactly
//   SHA-1 of the concatenation of what it was fed.
// - Lanes are independent: finishing or dropping one changes nothing in the
//   others, whatever point they have reached.
// - A lane's bytes are read in place, not copied (but for its last partial
//   block); they must stay valid and unchanged until the lane is hungry.
// - When only a few lanes still have work, the default-constructed class runs
//   them on a narrower variant (a few interleaved SHA-NI streams, where the
//   CPU has them), which finishes a handful of messages faster than a wide
//   vector whose other lanes idle.
//
// The object allocates nothing, throws nothing and holds no resource: it may
// live on the stack (it is a few KiB) and be dropped at any point. It is not
// thread-safe; use one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

  // On the multi-stream variant chosen for this CPU.
  Sha1Lanes();
  // On a given variant, and on no other (tests, benchmarks).
  explicit Sha1Lanes(const Sha1ManyVariant& variant);

  // How many lanes are worth filling at once: 1..max_lanes. Lanes are
  // numbered 0..lane_count()-1.
  std::size_t lane_count() const { return lane_count_; }

  // Begins a new message in a free lane (one never started, finished or
  // dropped). The lane is then hungry.
  void start(std::size_t lane);
  // The lane's next piece of its message; only a hungry lane is fed. size may
  // be 0 (data may then be null). The bytes must stay valid and unchanged
  // until hungry(lane).
  void feed(std::size_t lane, const std::uint8_t* data, std::size_t size);
  // Whether the lane has consumed everything it was fed (a partial block is
  // kept inside), or has compressed its padding after end(): it waits for
  // feed(), end() or finish().
  bool hungry(std::size_t lane) const;
  // Compresses the fed lanes together until at least one of them is hungry;
  // returns at once if every started lane is hungry.
  void run();
  // Marks the end of a hungry lane's message: its padding is then compressed
  // by run() with the other lanes, instead of on its own by finish(). Using
  // it is optional; it pays where many short messages end.
  void end(std::size_t lane);
  // The digest of the lane's message, once it is hungry or ended: pads first
  // unless end() did, and compresses on its own whatever padding run() has
  // not. The lane is free again.
  Sha1Sum finish(std::size_t lane);
  // Frees a started lane without a digest, wherever it stands; its bytes are
  // no longer read.
  void drop(std::size_t lane);

 private:
  enum class Phase : std::uint8_t { free, open, ended, done };
  struct Lane {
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
    Phase phase;
    std::array<std::uint8_t, 2 * sha1_block_size> tail;
  };

  // How many blocks the lane can compress now in one run, and from where.
  static std::size_t ready(const Lane& lane, const std::uint8_t*& from);
  static void advance(Lane& lane, std::size_t blocks);
  static void settle(Lane& lane);
  static bool is_hungry(const Lane& lane);
  // Compresses `blocks` blocks of each of the `count` lanes numbered in
  // `which`, on the narrow variant where it has room for them all.
  void compress(const std::size_t which[], std::size_t count, std::size_t blocks);

  Sha1ManyCompress* wide_;
  std::size_t lane_count_;
  Sha1ManyCompress* narrow_ = nullptr;
  std::size_t narrow_lanes_ = 0;
  std::array<Lane, max_lanes> lanes_{};
  // Where the lanes that a call leaves idle write their state.
  std::array<std::array<std::uint32_t, 5>, max_lanes> idle_states_{};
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
