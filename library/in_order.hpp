// A streamed batch's results in the order of their paths, through a window
// of bounded size, for callers that write results out as they come (a list
// of codes, a manifest, a Python iterator). It sits between the stream and
// the caller's callbacks, which it calls as the stream would: never at once,
// so it needs no lock of its own.
//
// Path n is asked of the caller only once path n - window has been handed
// back, so at most `window` paths are out at a time and the caller may keep
// them in a ring of that size, path n in place n % window. In order, results
// that end early wait in the same ring until those before them are in; the
// window is then full only while its oldest file is still being hashed,
// which a result will end. Without the order, each result goes to the caller
// as it ends, and the window only bounds the paths out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filecode/filecode.h"
#include "library/stream.hpp"
#include "library/system.hpp"

namespace filecode::library {

template <typename Char>
class InOrder {
 public:
  using Result = typename Api<Char>::Result;
  using Outcome = typename Api<Char>::Outcome;
  using Next = typename Api<Char>::Next;
  using Take = typename Api<Char>::Take;

  InOrder(bool ordered, std::size_t window, Next callers_next, Take callers_take, void* context)
      : ordered_(ordered),
        window_(window),
        next_(callers_next),
        take_(callers_take),
        context_(context) {}
  ~InOrder() {
    std::free(results_);
    std::free(ended_);
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // False if the window's memory cannot be had.
  bool allocate() {
    ended_ = static_cast<bool*>(std::calloc(window_, sizeof(bool)));
    if (ordered_) {
      results_ = static_cast<Outcome*>(std::malloc(window_ * sizeof(Outcome)));
    }
    return ended_ != nullptr && (!ordered_ || results_ != nullptr);
  }

  // The callbacks the stream calls, with this as their context.
  static int next(void* self, const Char** path) { return static_cast<InOrder*>(self)->give(path); }
  static int take(void* self, const Result* result) {
    return static_cast<InOrder*>(self)->hand_back(result);
  }

 private:
  int give(const Char** path) {
    if (asked_ - oldest_ >= window_) {
      return FILECODE_NEXT_LATER;  // the oldest is in progress: a take will come
    }
    const int answer = next_(context_, path);
    if (answer > 0) {
      ++asked_;
    }
    return answer;
  }

  int hand_back(const Result* result) {
    if (result == nullptr) {
      return call_take(nullptr);
    }
    const std::size_t place = result->index % window_;
    if (!ordered_) {
      ended_[place] = true;
      const int stop = call_take(result);
      pass_ended();
      return stop;
    }
    // Every result the stream hands over is the start of an outcome.
    results_[place] = *reinterpret_cast<const Outcome*>(result);
    ended_[place] = true;
    if (!ended_[oldest_ % window_]) {
      // Held for those before it. The caller still hears from the batch
      // now and then while the oldest file is read, as it would unordered.
      if (now_ms() - last_take_ms_ >= heartbeat_ms) {
        return call_take(nullptr);
      }
      return 0;
    }
    while (oldest_ < asked_ && ended_[oldest_ % window_]) {
      ended_[oldest_ % window_] = false;
      const Outcome& ready = results_[oldest_ % window_];
      ++oldest_;
      if (call_take(&ready.result) != 0) {
        return 1;
      }
    }
    return 0;
  }

  void pass_ended() {
    while (oldest_ < asked_ && ended_[oldest_ % window_]) {
      ended_[oldest_ % window_] = false;
      ++oldest_;
    }
  }

  int call_take(const Result* result) {
    last_take_ms_ = now_ms();
    return take_(context_, result);
  }

  const bool ordered_;
  const std::size_t window_;
  Next next_;
  Take take_;
  void* context_;
  Outcome* results_ = nullptr;  // in order: each ended result until its turn
  bool* ended_ = nullptr;       // by place: the path there has ended, not passed yet
  std::size_t asked_ = 0;       // paths the caller has given
  std::size_t oldest_ = 0;      // the first path not yet handed back
  std::uint64_t last_take_ms_ = now_ms();
};

}  // namespace filecode::library
