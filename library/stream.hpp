// The exchange between a batch's threads and its caller: paths from the
// caller's `next`, results to its `take`, both under one lock so that the
// two are never called at once; the heartbeat that lets a caller stop a
// batch of large files; and the helper threads, started as paths come.
// Every thread that hashes (the workers in one_file_worker.hpp and
// lane_feeder.hpp) meets the caller only through here.
//
// A thread that has files to hash only tries the lock, and goes on hashing
// when another thread holds it (a `next` may block on a pipe), keeping its
// finished results until it gets the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "digest/sha1_lanes.hpp"
#include "filecode/filecode.h"
#include "library/system.hpp"

namespace filecode::library {

// The C types of a batch whose paths are strings of Char: filecode_result
// and its callbacks for char; the UTF-16 ones, which exist on Windows only,
// are declared beside their entry points.
template <typename Char>
struct Api;

template <>
struct Api<char> {
  using Result = filecode_result;
  using Outcome = filecode_outcome;
  using Next = filecode_next_path;
  using Take = filecode_take_result;
};

template <typename Char>
std::size_t length_of(const Char* path) {
  if constexpr (std::is_same_v<Char, char>) {
    return std::strlen(path);
  } else {
    return std::wcslen(path);
  }
}

// How long a `later` from next holds: it is asked again after another take,
// or after this long, so that a caller whose paths come slowly is not left
// waiting behind a large file.
inline constexpr std::uint64_t later_ms = 10;

// How long take may go uncalled while files are in progress before it is
// called with no result, so that the caller can stop a batch of large files
// (or show that it is alive) at any moment.
inline constexpr std::uint64_t heartbeat_ms = 50;

template <typename Char>
struct Handed {
  std::size_t index = 0;
  const Char* path = nullptr;
};

// The helper threads of one batch, started and joined by the caller's thread.
struct Helpers {
  Thread* threads = nullptr;
  std::size_t room = 0;  // how many may still be started, with those started
  std::size_t started = 0;
  bool small_stacks = true;
  ThreadMain main = nullptr;
  void* argument = nullptr;
};

// Starts one more helper thread; false if none can start. A thread that does
// not start is no error: the others do its share.
bool start_helper(Helpers& helpers) noexcept;

template <typename Char>
class Stream {
 public:
  using Result = typename Api<Char>::Result;
  using Outcome = typename Api<Char>::Outcome;

  Stream(int kind, typename Api<Char>::Next next, typename Api<Char>::Take take, void* context)
      : kind_(kind), next_(next), take_(take), context_(context) {}

  int kind() const { return kind_; }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The most files one thread holds at once, so that the first thread does
  // not take every file of a short batch while the others find none.
  std::size_t per_thread = digest::Sha1Lanes::max_lanes;

  // Where the number of paths is not known, a thread takes no more than its
  // fair share of the files in progress, so that the first one does not take
  // every file of a short list before the others start.
  bool fair_shares = false;

  // What each file is checked against: the change check, and the store of
  // codes to look up before a file is read and to keep each code in.
  bool check_changes = false;
  const filecode_code_store* store = nullptr;
  // Threads read files ahead, holding a descriptor each for a moment.
  bool reads_ahead = false;

  // Threads, the caller's included: how many may run. Helpers start as paths
  // come, on the caller's thread alone, which owns `helpers`.
  std::size_t wanted_threads = 1;
  Helpers* helpers = nullptr;

  // The exchange with the caller, all of it under the lock: first every
  // finished result goes to `take`, then `next` gives paths for up to `room`
  // free places, into `handed`. Without `wait` it only tries the lock, and
  // returns false, having done nothing, if another thread holds it.
  struct Exchange {
    Outcome* results;
    std::size_t* result_count;
    Handed<Char>* handed;
    std::size_t room;
    std::size_t held = 0;  // files the thread already has in progress
    std::size_t handed_count = 0;
    bool more = true;            // false once `next` said there are no more paths
    bool later = false;          // `next` said to ask again after another take
    std::uint64_t seen = 0;      // the takes so far when it said so
    std::uint64_t later_at = 0;  // and when
    bool one_at_a_time = false;  // the thread hashes each file to its end before the next

    // Whether a `later` has run out: a take since, or the time is up.
    void refresh(const Stream& stream) {
      later = later && !stream.taken_since(seen) && now_ms() - later_at < later_ms;
    }
  };

  bool exchange(Exchange& x, bool wait, bool caller) {
    if (wait) {
      monitor_.lock();
    } else if (!monitor_.try_lock()) {
      return false;
    }
    bool woke = false;
    for (std::size_t i = 0; i < *x.result_count; ++i) {
      if (!stopped() && take_(context_, &x.results[i].result) != 0) {
        stopped_.store(true, std::memory_order_relaxed);
      }
      --in_progress_;
      woke = true;
    }
    if (*x.result_count > 0) {
      taken_.store(taken_.load(std::memory_order_relaxed) + *x.result_count,
                   std::memory_order_relaxed);
      *x.result_count = 0;
      last_take_ms_.store(now_ms(), std::memory_order_relaxed);
    }
    x.refresh(*this);
    while (x.handed_count < x.room && x.more && !x.later && !stopped()) {
      if (no_more_) {
        x.more = false;
        break;
      }
      if (fair_shares && x.held + x.handed_count >= fair_share()) {
        break;
      }
      const Char* path = nullptr;
      const int answer = next_(context_, &path);
      if (answer > 0) {
        const std::size_t index = handed_out_++;
        ++in_progress_;
        x.handed[x.handed_count++] = {index, path};
        // One more helper while more paths are out than threads run, or,
        // where the caller's thread is about to hash this file alone, while
        // no thread is left to ask for the next path: a short list starts
        // few. It waits for this lock like any other thread.
        if (caller && helpers != nullptr &&
            (index + 1 > helpers->started + 1 ||
             (x.one_at_a_time && in_progress_ > helpers->started))) {
          start_helper(*helpers);
        }
      } else if (answer == 0) {
        no_more_ = true;
        x.more = false;
        woke = true;
      } else if (in_progress_ > 0) {
        x.later = true;
        x.seen = taken_.load(std::memory_order_relaxed);
        x.later_at = now_ms();
        // More paths are to come while every thread may be deep in a file
        // (one file at a time for CRC-64): one more thread to ask for them.
        if (caller && helpers != nullptr && in_progress_ >= helpers->started + 1) {
          start_helper(*helpers);
        }
      }
      // With nothing in progress, no take can come to wait for: ask again.
    }
    if (woke && waiting_ > 0) {
      monitor_.wake_all();
    }
    monitor_.unlock();
    return true;
  }

  // Waits until a `later` has run out: another result taken, the time up,
  // the batch stopped, or `next` said there are no more paths.
  void await_take(const Exchange& x) {
    monitor_.lock();
    ++waiting_;
    for (;;) {
      const std::uint64_t waited = now_ms() - x.later_at;
      if (taken_since(x.seen) || waited >= later_ms || stopped() || no_more_) {
        break;
      }
      monitor_.wait_for(later_ms - waited);
    }
    --waiting_;
    monitor_.unlock();
  }

  // Called now and then by threads that hash: if take has gone uncalled for
  // heartbeat_ms, it is called with no result, and may stop the batch. Only
  // tries the lock: whoever holds it is calling back anyway.
  void heartbeat() {
    const std::uint64_t now = now_ms();
    if (now - last_take_ms_.load(std::memory_order_relaxed) < heartbeat_ms || stopped() ||
        !monitor_.try_lock()) {
      return;
    }
    if (now - last_take_ms_.load(std::memory_order_relaxed) >= heartbeat_ms && !stopped()) {
      if (take_(context_, nullptr) != 0) {
        stopped_.store(true, std::memory_order_relaxed);
        if (waiting_ > 0) {
          monitor_.wake_all();
        }
      }
      last_take_ms_.store(now_ms(), std::memory_order_relaxed);
    }
    monitor_.unlock();
  }

  // Ceil((in progress + 1) / threads running): what one more file would make
  // each thread's share.
  std::size_t fair_share() const {
    const std::size_t running = helpers != nullptr ? helpers->started + 1 : 1;
    return (in_progress_ + running) / running;
  }

  bool taken_since(std::uint64_t seen) const {
    return taken_.load(std::memory_order_relaxed) != seen;
  }

 private:
  int kind_;
  typename Api<Char>::Next next_;
  typename Api<Char>::Take take_;
  void* context_;
  Monitor monitor_;
  // Under the monitor, but for the atomics' relaxed reads outside it.
  std::size_t in_progress_ = 0;  // handed out, not taken yet
  std::size_t waiting_ = 0;      // threads in await_take
  bool no_more_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> last_take_ms_{now_ms()};
  std::size_t handed_out_ = 0;
};

template <typename Char>
void fill_result(typename Api<Char>::Outcome& outcome, const Handed<Char>& handed, int error,
                 int cause, std::uint64_t size, const char* code, bool from_store = false) {
  auto& result = outcome.result;
  result.index = handed.index;
  result.path = handed.path;
  result.error = error;
  result.cause = error == FILECODE_OK ? 0 : cause;
  result.size = size;
  std::size_t length = 0;
  if (error == FILECODE_OK) {
    length = std::strlen(code);
    std::memcpy(result.code, code, length);
  }
  result.code[length] = '\0';
  outcome.size = sizeof outcome;
  outcome.from_store = from_store ? 1 : 0;
}

template <typename Char>
bool has_no_path(const Handed<Char>& handed) {
  return handed.path == nullptr || handed.path[0] == 0;
}

}  // namespace filecode::library
