// The lanes: each message's framing (partial blocks, padding, length) kept
// per lane, and the blocks of all lanes that have some run through as few
// multi-stream calls as the ladder allows.
//
// A call compresses the same number of blocks in every lane it is given: the
// fewest that any of them has ready in one place (its partial block made
// whole, the fed bytes, or its padding). The lane that has the fewest then
// waits for its caller, or moves from its tail to its fed bytes, so every
// call but the shortest runs as long as the data allows. The lanes with
// blocks go to the calls sorted by how many they have, the most first, so
// that the lanes of one call end close together.
#include "digest/sha1_lanes.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "digest/internal/sha1_frame.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

// What the lanes of a call beyond its messages read: zeros, never a copy of
// a message, so no message's work is done twice. A call with such lanes runs
// at most this many blocks; the next call goes on where it stopped.
constexpr std::size_t dummy_blocks = 64;
alignas(64) constexpr std::uint8_t dummy_bytes[dummy_blocks * sha1_block_size] = {};

}  // namespace

Sha1Lanes::Sha1Lanes() {
  const Sha1ManyLadder ladder = sha1_many_ladder();
  for (std::size_t k = 0; k < ladder.count; ++k) {
    kernels_[k] = {ladder.rungs[k]->entry, ladder.rungs[k]->lanes};
  }
  kernel_count_ = ladder.count;
}

Sha1Lanes::Sha1Lanes(std::span<const Sha1ManyVariant* const> ladder) {
  assert(!ladder.empty() && ladder.size() <= max_kernels);
  for (std::size_t k = 0; k < ladder.size(); ++k) {
    assert(ladder[k]->entry != nullptr);
    assert(k == 0 || ladder[k]->lanes < ladder[k - 1]->lanes);
    kernels_[k] = {ladder[k]->entry, ladder[k]->lanes};
  }
  kernel_count_ = ladder.size();
}

Sha1Lanes::Sha1Lanes(const Sha1ManyVariant& variant) {
  assert(variant.entry != nullptr);
  kernels_[0] = {variant.entry, variant.lanes};
  kernel_count_ = 1;
}

Sha1Lanes::Want Sha1Lanes::want_of(const LaneState& lane) {
  switch (lane.phase) {
    case Phase::free:
      return Want::free;
    case Phase::open:
      return lane.size == 0 && lane.tail_size < sha1_block_size ? Want::bytes : Want::run;
    case Phase::ended:
      return Want::run;
    case Phase::done:
      return Want::digest;
  }
  return Want::free;
}

Sha1Lanes::Want Sha1Lanes::want(std::size_t lane) const {
  assert(lane < lane_count());
  return want_of(lanes_[lane]);
}

void Sha1Lanes::start(std::size_t lane) {
  assert(want(lane) == Want::free);
  LaneState& l = lanes_[lane];
  l.state = sha1_initial_state;
  l.data = nullptr;
  l.size = 0;
  l.total = 0;
  l.tail_size = 0;
  l.tail_start = 0;
  l.phase = Phase::open;
}

void Sha1Lanes::feed(std::size_t lane, const std::uint8_t* data, std::size_t size) {
  assert(want(lane) == Want::bytes);
  assert(data != nullptr || size == 0);
  LaneState& l = lanes_[lane];
  l.total += size;
  if (size == 0) {
    return;
  }
  if (l.tail_size > 0) {
    const std::size_t take = std::min(size, sha1_block_size - l.tail_size);
    std::memcpy(l.tail.data() + l.tail_size, data, take);
    l.tail_size += take;
    data += take;
    size -= take;
  }
  l.data = data;
  l.size = size;
  settle(l);
}

// A lane whose tail is empty and that has less than a block of fed bytes
// left keeps them in the tail, so that the caller may reuse its buffer.
void Sha1Lanes::settle(LaneState& lane) {
  if (lane.tail_size == 0 && lane.size < sha1_block_size) {
    if (lane.size > 0) {
      std::memcpy(lane.tail.data(), lane.data, lane.size);
    }
    lane.tail_size = lane.size;
    lane.size = 0;
  }
}

std::size_t Sha1Lanes::ready(const LaneState& lane, const std::uint8_t*& from) {
  switch (lane.phase) {
    case Phase::open:
      if (lane.tail_size == sha1_block_size) {
        from = lane.tail.data();
        return 1;
      }
      from = lane.data;
      return lane.size / sha1_block_size;
    case Phase::ended:
      from = lane.tail.data() + lane.tail_start;
      return (lane.tail_size - lane.tail_start) / sha1_block_size;
    case Phase::free:
    case Phase::done:
      break;
  }
  return 0;
}

void Sha1Lanes::advance(LaneState& lane, std::size_t blocks) {
  if (lane.phase == Phase::ended) {
    lane.tail_start += blocks * sha1_block_size;
    if (lane.tail_start == lane.tail_size) {
      lane.phase = Phase::done;
    }
    return;
  }
  if (lane.tail_size == sha1_block_size) {
    lane.tail_size = 0;  // one block, from the tail
  } else {
    lane.data += blocks * sha1_block_size;
    lane.size -= blocks * sha1_block_size;
  }
  settle(lane);
}

// The narrowest variant that takes them all, so that no call runs more dummy
// lanes than it must; a lone message goes to the one-stream row, which runs
// it as Sha1 does. Splitting them over narrower calls instead was measured
// on Zen 5 (sha1-step-down/ in bench/digest_bench.cpp, buffers of 256 KiB):
// it wins only for 5 messages (sha-ni-4 and one stream, 1.1x faster than
// avx512vl-8 with 3 dummies) and loses for every other count; two messages
// on sha-ni-4 beside two dummies run 1.25x faster than two one-stream calls.
const Sha1Lanes::Kernel& Sha1Lanes::kernel_for(std::size_t count) const {
  for (std::size_t k = kernel_count_; k-- > 0;) {
    if (kernels_[k].lanes >= count) {
      return kernels_[k];
    }
  }
  return kernels_[0];
}

void Sha1Lanes::compress(const Kernel& kernel, const std::uint8_t which[], std::size_t count,
                         std::size_t blocks) {
  std::array<std::uint32_t*, max_lanes> states;
  std::array<const std::uint8_t*, max_lanes> from;
  for (std::size_t k = 0; k < count; ++k) {
    LaneState& l = lanes_[which[k]];
    states[k] = l.state.data();
    ready(l, from[k]);
  }
  for (std::size_t k = count; k < kernel.lanes; ++k) {
    states[k] = dummy_states_[k].data();
    from[k] = dummy_bytes;
  }
  kernel.entry(states.data(), from.data(), blocks);
}

void Sha1Lanes::run() {
  for (;;) {
    // The lanes with blocks ready, the most blocks first.
    std::array<std::uint8_t, max_lanes> which;
    std::array<std::size_t, max_lanes> blocks;
    std::size_t count = 0;
    for (std::size_t lane = 0; lane < lane_count(); ++lane) {
      const std::uint8_t* from = nullptr;
      const std::size_t n = ready(lanes_[lane], from);
      if (n == 0) {
        continue;
      }
      std::size_t at = count++;
      for (; at > 0 && blocks[at - 1] < n; --at) {
        which[at] = which[at - 1];
        blocks[at] = blocks[at - 1];
      }
      which[at] = static_cast<std::uint8_t>(lane);
      blocks[at] = n;
    }
    if (count == 0) {
      return;
    }
    bool waits = false;
    for (std::size_t first = 0; first < count;) {
      const Kernel& kernel = kernel_for(count - first);
      const std::size_t taken = std::min(kernel.lanes, count - first);
      // The group's fewest, as the order is by blocks; dummies have only so many.
      std::size_t n = blocks[first + taken - 1];
      if (taken < kernel.lanes) {
        n = std::min(n, dummy_blocks);
      }
      compress(kernel, which.data() + first, taken, n);
      for (std::size_t k = first; k < first + taken; ++k) {
        LaneState& l = lanes_[which[k]];
        advance(l, n);
        waits = waits || want_of(l) != Want::run;
      }
      first += taken;
    }
    if (waits) {
      return;
    }
  }
}

void Sha1Lanes::end(std::size_t lane) {
  assert(want(lane) == Want::bytes);
  LaneState& l = lanes_[lane];
  l.tail_size = sha1_pad(l.tail.data(), l.tail_size, l.total);
  l.tail_start = 0;
  l.phase = Phase::ended;
}

Sha1Sum Sha1Lanes::finish(std::size_t lane) {
  assert(want(lane) == Want::digest);
  LaneState& l = lanes_[lane];
  l.phase = Phase::free;
  return sha1_digest_of(l.state);
}

void Sha1Lanes::drop(std::size_t lane) {
  assert(want(lane) != Want::free);
  lanes_[lane].phase = Phase::free;
}

namespace {

// The buffers not yet in a lane, the largest first: a max-heap over a window
// of the indices in their order, refilled as it empties. Within a window the
// order is exactly by size. The window is the whole batch where it fits in a
// heap allocation of at most max_window indices, and a fixed one on the stack
// where the batch is small or the allocation fails. Largest-first over the
// whole batch keeps every lane busy to the end: on 1,024 buffers of uneven
// sizes in no order it ran as fast as on the same buffers sorted, where a
// window of 256 was 10 to 20 % slower. Only the order depends on the window.
class Queue {
 public:
  Queue(std::size_t count, const std::size_t* sizes) : count_(count), sizes_(sizes) {
    if (count > stack_window) {
      const std::size_t want = std::min(count, max_window);
      if (void* block = std::malloc(want * sizeof(std::size_t))) {
        heap_ = static_cast<std::size_t*>(block);
        window_ = want;
      }
    }
  }
  ~Queue() {
    if (heap_ != stack_heap_.data()) {
      std::free(heap_);
    }
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The next buffer's index, or false once every one has been taken.
  bool take(std::size_t& index) {
    while (held_ < window_ && next_ < count_) {
      push(next_++);
    }
    if (held_ == 0) {
      return false;
    }
    index = heap_[0];
    heap_[0] = heap_[--held_];
    sift_down(0);
    return true;
  }

 private:
  static constexpr std::size_t stack_window = 256;
  static constexpr std::size_t max_window = std::size_t{1} << 16;

  bool above(std::size_t a, std::size_t b) const { return sizes_[heap_[a]] > sizes_[heap_[b]]; }

  void push(std::size_t index) {
    std::size_t at = held_++;
    heap_[at] = index;
    while (at > 0 && above(at, (at - 1) / 2)) {
      std::swap(heap_[at], heap_[(at - 1) / 2]);
      at = (at - 1) / 2;
    }
  }

  void sift_down(std::size_t at) {
    for (;;) {
      std::size_t top = at;
      for (const std::size_t child : {2 * at + 1, 2 * at + 2}) {
        if (child < held_ && above(child, top)) {
          top = child;
        }
      }
      if (top == at) {
        return;
      }
      std::swap(heap_[at], heap_[top]);
      at = top;
    }
  }

  std::size_t count_;
  const std::size_t* sizes_;
  std::size_t next_ = 0;
  std::size_t held_ = 0;
  std::array<std::size_t, stack_window> stack_heap_{};
  std::size_t* heap_ = stack_heap_.data();
  std::size_t window_ = stack_window;
};

template <typename Pointer, typename Digest>
void sha1_many_of(Sha1Lanes& lanes, std::size_t count, const Pointer* data,
                  const std::size_t sizes[], Digest* digests) {
  using Want = Sha1Lanes::Want;
  Queue queue(count, sizes);
  // The buffer each lane holds; every buffer is fed whole, so a lane that
  // wants bytes has had all of its buffer.
  std::array<std::size_t, Sha1Lanes::max_lanes> item{};
  bool queue_left = true;
  for (;;) {
    bool busy = false;
    for (std::size_t lane = 0; lane < lanes.lane_count(); ++lane) {
      for (Want want = lanes.want(lane); want != Want::run; want = lanes.want(lane)) {
        if (want == Want::digest) {
          const Sha1Sum sum = lanes.finish(lane);
          std::memcpy(std::data(digests[item[lane]]), sum.data(), sum.size());
        } else if (want == Want::bytes) {
          lanes.end(lane);
        } else if (queue_left && queue.take(item[lane])) {
          lanes.start(lane);
          lanes.feed(lane, static_cast<const std::uint8_t*>(data[item[lane]]), sizes[item[lane]]);
        } else {
          queue_left = false;
          break;
        }
      }
      busy = busy || lanes.want(lane) == Want::run;
    }
    if (!busy) {
      return;
    }
    lanes.run();
  }
}

}  // namespace

void sha1_many(std::size_t count, const std::uint8_t* const data[], const std::size_t sizes[],
               Sha1Sum digests[]) {
  Sha1Lanes lanes;
  sha1_many_of(lanes, count, data, sizes, digests);
}

void sha1_many(std::size_t count, const void* const data[], const std::size_t sizes[],
               unsigned char digests[][sha1_digest_size]) {
  Sha1Lanes lanes;
  sha1_many_of(lanes, count, data, sizes, digests);
}

void sha1_many(Sha1Lanes& lanes, std::size_t count, const std::uint8_t* const data[],
               const std::size_t sizes[], Sha1Sum digests[]) {
  sha1_many_of(lanes, count, data, sizes, digests);
}

}  // namespace filecode::digest
