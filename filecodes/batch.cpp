// The reorder window. Slots are a fixed pool; in order, a ring keeps them by
// their place in the run, and the oldest ones are handed on as soon as they
// are done. The library calls next and take one at a time, never together,
// so nothing here needs a lock.
#include "filecodes/batch.hpp"

#include <new>
#include <unordered_map>
#include <vector>

namespace filecodes {

namespace {

#if defined(_WIN32)
using Result = filecode_result_w;
#else
using Result = filecode_result;
#endif

class Window {
 public:
  Window(bool ordered, std::size_t size, Source& source, Sink& sink)
      : ordered_(ordered), slots_(size), ring_(ordered ? size : 0), source_(source), sink_(sink) {
    free_.reserve(size);
    for (std::size_t i = size; i-- > 0;) {
      free_.push_back(static_cast<std::uint32_t>(i));
    }
    in_library_.reserve(size);
  }

  // Nothing may be thrown through the library: memory running out in a
  // callback ends the run as a stop.
  static int next(void* context, const NativeChar** path) noexcept {
    auto& self = *static_cast<Window*>(context);
    try {
      return self.next(path);
    } catch (...) {
      self.stopped_ = self.failed_ = true;
      return 0;
    }
  }
  static int take(void* context, const Result* result) noexcept {
    auto& self = *static_cast<Window*>(context);
    if (result == nullptr) {
      // No file has ended for a while (large ones are being read): only a
      // chance to stop.
      return self.stopped_ ? 1 : 0;
    }
    try {
      return self.take(*result);
    } catch (...) {
      self.stopped_ = self.failed_ = true;
      return 1;
    }
  }

  // What is still held when the library has returned: records after the
  // last hashed path.
  void finish() { hand_on_done(); }
  bool stopped() const { return stopped_; }
  bool failed() const { return failed_; }

 private:
  int next(const NativeChar** path) {
    for (;;) {
      if (stopped_ || listed_) {
        return 0;
      }
      if (free_.empty()) {
        // In order, the window is full only while its oldest file is still in
        // the library (done ones are handed on at once), so a result will come.
        return FILECODE_NEXT_LATER;
      }
      const std::uint32_t id = free_.back();
      Slot& slot = slots_[id];
      slot.clear();
      const Source::Step step = source_.next(slot, in_library_.empty());
      if (step == Source::Step::later) {
        return FILECODE_NEXT_LATER;  // asked again once a result is taken
      }
      if (step == Source::Step::end) {
        listed_ = true;
        sink_.all_listed(count_);
        return 0;
      }
      free_.pop_back();
      ++count_;
      if (ordered_) {
        ring_[tail_++ % ring_.size()] = id;
      }
      if (step == Source::Step::record) {
        slot.done = true;
        if (ordered_) {
          hand_on_done();
        } else {
          hand_on(id);
        }
        continue;
      }
      in_library_.emplace(library_index_++, id);
      *path = slot.path.c_str();
      return 1;
    }
  }

  int take(const Result& result) {
    const auto found = in_library_.find(result.index);
    if (found == in_library_.end()) {
      return 0;  // not one of ours: nothing to hand on
    }
    const std::uint32_t id = found->second;
    in_library_.erase(found);
    Slot& slot = slots_[id];
    slot.error = result.error;
    slot.cause = result.cause;
    slot.size = result.size;
    static_assert(sizeof slot.code == sizeof result.code);
    for (std::size_t i = 0; i < sizeof slot.code; ++i) {
      slot.code[i] = result.code[i];
    }
    slot.done = true;
    if (ordered_) {
      hand_on_done();
    } else {
      hand_on(id);
    }
    return stopped_ ? 1 : 0;
  }

  void hand_on(std::uint32_t id) {
    if (!stopped_ && !sink_.put(slots_[id])) {
      stopped_ = true;
    }
    free_.push_back(id);
  }

  void hand_on_done() {
    while (head_ != tail_) {
      const std::uint32_t id = ring_[head_ % ring_.size()];
      if (!slots_[id].done) {
        return;
      }
      ++head_;
      hand_on(id);
    }
  }

  const bool ordered_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> ring_;  // in order: slot ids by place, head_ to tail_
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::unordered_map<std::size_t, std::uint32_t> in_library_;  // library index -> slot
  std::size_t library_index_ = 0;
  std::uint64_t count_ = 0;
  Source& source_;
  Sink& sink_;
  bool listed_ = false;
  bool stopped_ = false;
  bool failed_ = false;
};

}  // namespace

int run_batch(int kind, unsigned threads, bool ordered, std::size_t window, Source& source,
              Sink& sink) {
  try {
    Window state(ordered, window, source, sink);
#if defined(_WIN32)
    const int status =
        filecode_file_codes_stream_w(kind, &Window::next, &Window::take, &state, threads);
#else
    const int status =
        filecode_file_codes_stream(kind, &Window::next, &Window::take, &state, threads);
#endif
    state.finish();
    if (state.failed()) {
      return FILECODE_E_NOMEM;
    }
    if (status == FILECODE_OK && state.stopped()) {
      return FILECODE_E_STOPPED;
    }
    return status;
  } catch (const std::bad_alloc&) {
    return FILECODE_E_NOMEM;
  }
}

}  // namespace filecodes
