// The lanes: each message's framing (partial blocks, padding, length) kept
// per lane, and the blocks of all lanes that have some run through one
// multi-stream call.
//
// A call compresses the same number of blocks in every lane it is given: the
// fewest that any of them has ready in one place (its partial block made
// whole, the fed bytes, or its padding). The lane that has the fewest is then
// hungry, or moves from its tail to its fed bytes, so every call but the
// shortest runs as long as the data allows. Lanes with nothing ready still
// take part in the call (the wide variants always run all their lanes): they
// read the first lane's blocks and write their state where no lane reads it.
#include "digest/sha1_lanes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "digest/internal/sha1_frame.hpp"
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

// The narrow variant that finishes a handful of lanes faster than the wide
// one does with most of its lanes idle: the most preferred one this CPU runs
// that has more than one lane but fewer than the wide one.
const Sha1ManyVariant* narrow_for(const Sha1ManyVariant& wide) {
  const Sha1ManyVariant* narrow = nullptr;
  for (const Sha1ManyVariant& v : variants<Sha1ManyCompress>()) {
    if (usable(v) && v.lanes > 1 && v.lanes < wide.lanes) {
      narrow = &v;
    }
  }
  return narrow;
}

}  // namespace

Sha1Lanes::Sha1Lanes() : Sha1Lanes(best_variant<Sha1ManyCompress>()) {
  if (const Sha1ManyVariant* narrow = narrow_for(best_variant<Sha1ManyCompress>())) {
    narrow_ = narrow->entry;
    narrow_lanes_ = narrow->lanes;
  }
}

Sha1Lanes::Sha1Lanes(const Sha1ManyVariant& variant)
    : wide_(variant.entry), lane_count_(variant.lanes) {}

void Sha1Lanes::start(std::size_t lane) {
  Lane& l = lanes_[lane];
  l.state = sha1_initial_state;
  l.data = nullptr;
  l.size = 0;
  l.total = 0;
  l.tail_size = 0;
  l.tail_start = 0;
  l.phase = Phase::open;
}

void Sha1Lanes::feed(std::size_t lane, const std::uint8_t* data, std::size_t size) {
  Lane& l = lanes_[lane];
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

bool Sha1Lanes::is_hungry(const Lane& lane) {
  switch (lane.phase) {
    case Phase::open:
      return lane.size == 0 && lane.tail_size < sha1_block_size;
    case Phase::ended:
      return false;
    case Phase::free:
    case Phase::done:
      return true;
  }
  return true;
}

bool Sha1Lanes::hungry(std::size_t lane) const {
  return is_hungry(lanes_[lane]);
}

// A lane whose tail is empty and that has less than a block of fed bytes
// left keeps them in the tail, so that the caller may reuse its buffer.
void Sha1Lanes::settle(Lane& lane) {
  if (lane.tail_size == 0 && lane.size < sha1_block_size) {
    if (lane.size > 0) {
      std::memcpy(lane.tail.data(), lane.data, lane.size);
    }
    lane.tail_size = lane.size;
    lane.size = 0;
  }
}

std::size_t Sha1Lanes::ready(const Lane& lane, const std::uint8_t*& from) {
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

void Sha1Lanes::advance(Lane& lane, std::size_t blocks) {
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

void Sha1Lanes::compress(const std::size_t which[], std::size_t count, std::size_t blocks) {
  const bool narrow = narrow_ != nullptr && count <= narrow_lanes_;
  Sha1ManyCompress* const entry = narrow ? narrow_ : wide_;
  const std::size_t width = narrow ? narrow_lanes_ : lane_count_;
  std::array<std::uint32_t*, max_lanes> states{};
  std::array<const std::uint8_t*, max_lanes> from{};
  for (std::size_t k = 0; k < count; ++k) {
    Lane& l = lanes_[which[k]];
    states[k] = l.state.data();
    ready(l, from[k]);
  }
  for (std::size_t k = count; k < width; ++k) {
    states[k] = idle_states_[k].data();
    from[k] = from[0];
  }
  entry(states.data(), from.data(), blocks);
}

void Sha1Lanes::run() {
  for (;;) {
    std::array<std::size_t, max_lanes> which{};
    std::size_t count = 0;
    std::size_t blocks = 0;
    for (std::size_t lane = 0; lane < lane_count_; ++lane) {
      const std::uint8_t* from = nullptr;
      const std::size_t n = ready(lanes_[lane], from);
      if (n > 0) {
        blocks = count == 0 ? n : std::min(blocks, n);
        which[count++] = lane;
      }
    }
    if (count == 0) {
      return;
    }
    compress(which.data(), count, blocks);
    bool any_hungry = false;
    for (std::size_t k = 0; k < count; ++k) {
      Lane& l = lanes_[which[k]];
      advance(l, blocks);
      any_hungry = any_hungry || is_hungry(l);
    }
    if (any_hungry) {
      return;
    }
  }
}

void Sha1Lanes::end(std::size_t lane) {
  Lane& l = lanes_[lane];
  l.tail_size = sha1_pad(l.tail.data(), l.tail_size, l.total);
  l.tail_start = 0;
  l.phase = Phase::ended;
}

Sha1Sum Sha1Lanes::finish(std::size_t lane) {
  Lane& l = lanes_[lane];
  if (l.phase == Phase::open) {
    end(lane);
  }
  if (l.phase == Phase::ended) {
    const std::uint8_t* from = nullptr;
    compress(&lane, 1, ready(l, from));
    l.phase = Phase::done;
  }
  l.phase = Phase::free;
  return sha1_digest_of(l.state);
}

void Sha1Lanes::drop(std::size_t lane) {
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
  Queue queue(count, sizes);
  constexpr std::size_t none = ~std::size_t{0};
  std::array<std::size_t, Sha1Lanes::max_lanes> item{};
  std::array<bool, Sha1Lanes::max_lanes> ended{};
  item.fill(none);
  for (;;) {
    bool busy = false;
    for (std::size_t lane = 0; lane < lanes.lane_count(); ++lane) {
      // A lane that is hungry has either consumed its buffer (then its
      // padding follows) or its padding (then its digest is ready and the
      // next buffer takes its place).
      while (lanes.hungry(lane)) {
        if (item[lane] != none && !ended[lane]) {
          lanes.end(lane);
          ended[lane] = true;
          break;
        }
        if (item[lane] != none) {
          const Sha1Sum sum = lanes.finish(lane);
          std::memcpy(std::data(digests[item[lane]]), sum.data(), sum.size());
          item[lane] = none;
        }
        std::size_t next = 0;
        if (!queue.take(next)) {
          break;
        }
        item[lane] = next;
        ended[lane] = false;
        lanes.start(lane);
        lanes.feed(lane, static_cast<const std::uint8_t*>(data[next]), sizes[next]);
      }
      busy = busy || item[lane] != none;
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
