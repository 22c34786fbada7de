// The standard streams of a run: records on standard output, buffered;
// messages on standard error; and the status line of a long run on a
// terminal, which the other two erase before they write to the same screen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "filecodes/system.hpp"

namespace filecodes {

class Console {
 public:
  Console();
  // "filecodes: <text>\n" on standard error.
  void message(std::string_view text);
  // Draws, or with "" erases, the status line on standard error.
  void status(std::string_view line);
  // Standard output, after the status line is erased where both share a
  // terminal.
  WriteStatus write_out(std::string_view text, std::string& why);
  bool out_is_terminal() const { return out_terminal_; }

 private:
  void erase_status_locked();
  std::mutex mutex_;
  std::size_t status_width_ = 0;  // columns of the status line on screen
  bool out_terminal_;
  bool err_terminal_;
};

class Output {
 public:
  explicit Output(Console& console) : console_(console) {}
  // Adds a record; false once the output is gone or failed.
  bool add(std::string_view record);
  bool flush();
  // Flushes what waits if the last flush is older than a moment: before a
  // read that may block, so that results do not wait behind it.
  bool flush_if_stale();
  bool closed() const { return closed_; }
  bool failed() const { return failed_; }
  const std::string& why() const { return why_; }

 private:
  Console& console_;
  std::string buffer_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  bool closed_ = false;
  bool failed_ = false;
  std::string why_;
};

// The status line: files done (of how many, once the list is known), bytes,
// rate and time left, redrawn ten times a second once the run has lasted a
// second, from a thread of its own so that it moves while a large file is
// read.
class Progress {
 public:
  explicit Progress(Console& console);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // A file's bytes count as read unless its code came from the cache.
  void file_done(std::uint64_t bytes, bool cached) {
    files_.fetch_add(1, std::memory_order_relaxed);
    if (cached) {
      cached_.fetch_add(1, std::memory_order_relaxed);
    } else {
      bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
  }
  void all_listed(std::uint64_t count) { total_.store(count, std::memory_order_relaxed); }
  // Stops the thread and erases the line.
  void stop();

 private:
  void run();
  std::string line(double seconds) const;
  Console& console_;
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> cached_{0};
  std::atomic<std::uint64_t> total_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace filecodes
