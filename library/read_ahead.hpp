// Files read ahead of the threads that hash them: while those threads are
// busy with their files, the next paths are already known, and a few
// threads of its own ask the system to start reading each one's first bytes
// (fetch_ahead in system.hpp), so that many requests are in flight at once,
// as a disk (or a network file system) answers best. Those threads only
// ask: every byte is still read, once, by the thread that hashes the file,
// from memory where the request was answered in time.
//
// It sits between the stream and the caller's callbacks (the order's window
// among them), taking up to `depth` paths from the caller's `next` ahead of
// the stream, in their order, which it keeps. Its threads copy a path
// before they open it: a path handed to the stream may be taken, and the
// caller's memory for it reused, while a request for it is made.
//
// A file whose code the store knows is never read ahead: the store is asked
// first, by the path's facts, as the worker will ask it. A tree that is in
// the page cache already costs no request: a read that does not wait tells
// whether a file's first bytes are in memory, and once many in a row were
// (or came from the store), only one path in 1,024 is looked at, until
// one is not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_code/input_file.hpp"
#include "filecode/filecode.h"
#include "library/stream.hpp"
#include "library/system.hpp"

namespace filecode::library {

// How much of each file is asked for ahead: enough for a small file whole,
// and for a large one the first reads, after which the system's own
// read-ahead keeps up with the thread that hashes it.
inline constexpr std::uint64_t read_ahead_bytes = std::uint64_t{1} << 20;

template <typename Char>
class ReadAhead {
 public:
  using Result = typename Api<Char>::Result;
  using Next = typename Api<Char>::Next;
  using Take = typename Api<Char>::Take;

  ReadAhead(int kind, const filecode_code_store* store, std::size_t depth, std::size_t threads,
            Next callers_next, Take callers_take, void* context)
      : kind_(kind),
        store_(store != nullptr && store->lookup != nullptr ? store : nullptr),
        depth_(depth),
        thread_room_(threads < max_threads ? threads : max_threads),
        next_(callers_next),
        take_(callers_take),
        context_(context) {}

  ~ReadAhead() {
    monitor_.lock();
    stopping_ = true;
    monitor_.wake_all();
    monitor_.unlock();
    for (std::size_t t = 0; t < started_; ++t) {
      join_thread(threads_[t]);
    }
    std::free(paths_);
    std::free(wanted_);
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False if the ring's memory cannot be had: the batch then reads nothing
  // ahead.
  bool allocate() {
    paths_ = static_cast<const Char**>(std::malloc(depth_ * sizeof(const Char*)));
    wanted_ = static_cast<std::size_t*>(std::malloc(depth_ * sizeof(std::size_t)));
    return paths_ != nullptr && wanted_ != nullptr;
  }

  static int next(void* self, const Char** path) {
    return static_cast<ReadAhead*>(self)->give(path);
  }
  static int take(void* self, const Result* result) {
    auto& ahead = *static_cast<ReadAhead*>(self);
    return ahead.take_(ahead.context_, result);
  }

 private:
  static constexpr std::size_t max_threads = 32;
  // After this many files in a row were in memory, the tree is taken to be
  // in the page cache, and only one path in `sample` is looked at.
  static constexpr std::uint32_t resident_run = 64;
  // One in 64 still cost a warm run of a large tree some 4 % (the thread
  // woken for each sample); at one in 1,024 it is within noise, and a
  // tree that turns cold is found out at most 1,023 files late.
  static constexpr std::size_t sample = 1024;

  // The stream's next: a path that has been asked ahead where there is one,
  // the caller's queue topped up first.
  int give(const Char** path) {
    int answer = 1;
    while (tail_ - head_ < depth_ && !ended_) {
      const Char* got = nullptr;
      answer = next_(context_, &got);
      if (answer <= 0) {
        ended_ = answer == 0;
        break;
      }
      const std::size_t index = tail_;
      // A tree found in memory is only sampled: no thread is woken for the
      // rest of its paths.
      const bool look =
          resident_in_a_row_.load(std::memory_order_relaxed) < resident_run || index % sample == 0;
      monitor_.lock();
      paths_[index % depth_] = got;
      ++tail_;
      if (look && got != nullptr) {
        if (wanted_tail_ - wanted_head_ == depth_) {
          ++wanted_head_;  // the oldest, long handed on while the threads were busy
        }
        wanted_[wanted_tail_++ % depth_] = index;
        if (waiting_ > 0) {
          monitor_.wake_one();
        } else {
          start_a_thread();
        }
      }
      monitor_.unlock();
    }
    if (tail_ == head_) {
      return ended_ ? 0 : answer;  // no path yet: the caller's own answer
    }
    monitor_.lock();
    *path = paths_[head_ % depth_];
    ++head_;
    monitor_.unlock();
    return 1;
  }

  // Under the monitor.
  void start_a_thread() {
    if (started_ == thread_room_) {
      return;
    }
    if (!start_thread(threads_[started_], &ReadAhead::thread_main, this, true)) {
      thread_room_ = started_;
      return;
    }
    ++started_;
  }

  static void thread_main(void* self) { static_cast<ReadAhead*>(self)->fetch(); }

  void fetch() {
    Char* copy = nullptr;
    std::size_t room = 0;
    for (;;) {
      monitor_.lock();
      while (!stopping_ && wanted_head_ == wanted_tail_) {
        ++waiting_;
        monitor_.wait_for(100);
        --waiting_;
      }
      if (stopping_) {
        monitor_.unlock();
        break;
      }
      const std::size_t index = wanted_[wanted_head_++ % depth_];
      // A path handed on is the stream's: asking ahead for it is too late,
      // and it may be taken, and its memory reused, at any moment.
      std::size_t length = 0;
      if (index >= head_) {
        const Char* path = paths_[index % depth_];
        length = length_of(path);
        if (length + 1 > room) {
          Char* grown = static_cast<Char*>(std::realloc(copy, (length + 1) * sizeof(Char)));
          if (grown != nullptr) {
            copy = grown;
            room = length + 1;
          }
        }
        if (length + 1 <= room) {
          std::memcpy(copy, path, (length + 1) * sizeof(Char));
        } else {
          length = 0;
        }
      }
      monitor_.unlock();
      if (length == 0) {
        continue;
      }
      const bool resident = known(copy, length) || fetch_ahead(copy, read_ahead_bytes);
      if (resident) {
        resident_in_a_row_.fetch_add(1, std::memory_order_relaxed);
      } else {
        resident_in_a_row_.store(0, std::memory_order_relaxed);
      }
    }
    std::free(copy);
  }

  // Whether the store knows the file's code: then nothing of it is read.
  bool known(const Char* path, std::size_t length) {
    platform::FileFacts facts;
    if (store_ == nullptr || !platform::read_facts(path, length, facts) || !facts.regular) {
      return false;
    }
    const filecode_file_facts asked = {facts.device, facts.inode, facts.size, facts.mtime_ns,
                                       facts.ctime_ns};
    char code[FILECODE_CODE_SIZE];
    return store_->lookup(store_->context, kind_, path, &asked, code) == 1;
  }

  const int kind_;
  const filecode_code_store* const store_;
  const std::size_t depth_;
  std::size_t thread_room_;
  Next next_;
  Take take_;
  void* context_;
  const Char** paths_ = nullptr;  // the ring: paths head_ .. tail_ - 1
  // The paths to ask ahead for, by number, oldest first: a ring of its own,
  // as large as the paths' (when it is full, its oldest has been handed on).
  std::size_t* wanted_ = nullptr;
  // head_ and tail_ are written by the stream's calls alone, under the
  // monitor where the threads read them; the wanted ring is under it.
  std::size_t head_ = 0;  // the next path to hand to the stream
  std::size_t tail_ = 0;  // one past the newest path from the caller
  std::size_t wanted_head_ = 0;
  std::size_t wanted_tail_ = 0;
  bool ended_ = false;  // the caller's next said there are no more
  Monitor monitor_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint32_t> resident_in_a_row_{0};
  Thread threads_[max_threads];
  std::size_t started_ = 0;
};

}  // namespace filecode::library
