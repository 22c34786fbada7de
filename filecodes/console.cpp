/*
 * Keeps the standard streams and one status line on the terminal from overwriting each other.
 * Messages and terminal output erase the status line first, under one mutex, and status() redraws
 * it in place after a carriage return. Output gathers records and passes them to write_out().
 * Progress runs its own thread, which draws a line from atomic counters every 100 ms until stop()
 * ends it.
 */
#include "filecodes/console.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace filecodes {

Console::Console()
    : out_terminal_(is_terminal(Stream::out)), err_terminal_(is_terminal(Stream::err)) {}

void Console::erase_status_locked() {
  if (status_width_ == 0) {
    return;
  }
  // Spaces over the old line rather than an escape sequence, which not every
  // Windows console reads.
  std::string blank(status_width_ + 2, ' ');
  // Example: a width of 5 gives "\r     \r", which leaves the cursor at the start of a blank line.
  blank.front() = '\r';
  blank.back() = '\r';
  std::string why;
  (void)write_all(Stream::err, blank, why);
  status_width_ = 0;
}

void Console::message(std::string_view text) {
  std::string line = "filecodes: ";
  line.append(text).append("\n");
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_status_locked();
  std::string why;
  (void)write_all(Stream::err, line, why);
}

void Console::status(std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (line.empty()) {
    erase_status_locked();
    return;
  }
  // One column short of the width, so the cursor never wraps to a new line.
  const unsigned width = terminal_width();
  // Example: at width 80 at most 79 characters are drawn; a width of 0 or 1 leaves the line whole.
  if (width > 1 && line.size() > width - 1) {
    line = line.substr(0, width - 1);
  }
  std::string text = "\r";
  text.append(line);
  // Pads over the tail of a longer earlier line: after 30 characters, a line of 20 gets 10 spaces.
  // status_width_ keeps the widest line since the last erase.
  if (line.size() < status_width_) {
    text.append(status_width_ - line.size(), ' ');
  }
  std::string why;
  (void)write_all(Stream::err, text, why);
  status_width_ = std::max(status_width_, line.size());
}

WriteStatus Console::write_out(std::string_view text, std::string& why) {
  // The status line shares the screen only when both streams are the terminal; otherwise the
  // output is written without the lock or an erase.
  if (!out_terminal_ || !err_terminal_) {
    return write_all(Stream::out, text, why);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_status_locked();
  return write_all(Stream::out, text, why);
}

bool Output::add(std::string_view record) {
  if (closed_ || failed_) {
    return false;
  }
  buffer_.append(record);
  // A person reading a terminal sees each line as it comes; a pipe gets
  // blocks, but never held back for long.
  if (console_.out_is_terminal() || buffer_.size() >= std::size_t{64} * 1024) {
    return flush();
  }
  return flush_if_stale();
}

bool Output::flush_if_stale() {
  if (buffer_.empty()) {
    return !closed_ && !failed_;
  }
  // Checked only when a record is added, so a held buffer goes out with a later add or an explicit
  // flush.
  if (std::chrono::steady_clock::now() - last_flush_ < std::chrono::milliseconds(100)) {
    return true;
  }
  return flush();
}

bool Output::flush() {
  // Set even when nothing is written, so the 100 ms wait starts again from this call.
  last_flush_ = std::chrono::steady_clock::now();
  if (closed_ || failed_) {
    return false;
  }
  if (buffer_.empty()) {
    return true;
  }
  const WriteStatus status = console_.write_out(buffer_, why_);
  buffer_.clear();
  // Once the stream is closed or failed, every later add and flush returns false.
  closed_ = status == WriteStatus::closed;
  failed_ = status == WriteStatus::failed;
  return status == WriteStatus::ok;
}

Progress::Progress(Console& console) : console_(console), thread_([this] { run(); }) {}

Progress::~Progress() {
  stop();
}

void Progress::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A second stop, such as the destructor's after an explicit one, returns here and never joins
    // twice.
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Runs after the join, so no redraw can follow the clearing.
  console_.status("");
}

namespace {

std::string amount(double bytes, const char* unit) {
  static const char* const prefixes[] = {"", "k", "M", "G", "T", "P"};
  std::size_t prefix = 0;
  // Example: 1,234,567 becomes "1.2 M"; values past the last prefix stay in P.
  while (bytes >= 1000 && prefix + 1 < std::size(prefixes)) {
    bytes /= 1000;
    ++prefix;
  }
  char text[32];
  std::snprintf(text, sizeof text, prefix == 0 ? "%.0f %s%s" : "%.1f %s%s", bytes, prefixes[prefix],
                unit);
  return text;
}

std::string duration(double seconds) {
  // Example: 3725 s gives "1:02:05" and 125 s gives "2:05".
  const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600,
                  static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(whole / 60),
                  static_cast<unsigned>(whole % 60));
  }
  return text;
}

}  // namespace

std::string Progress::line(double seconds) const {
  const std::uint64_t files = files_.load(std::memory_order_relaxed);
  const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  const std::uint64_t cached = cached_.load(std::memory_order_relaxed);
  std::string text = std::to_string(files);
  // UINT64_MAX marks a total that is not yet known.
  if (total != UINT64_MAX) {
    text += " of " + std::to_string(total);
  }
  text += " files";
  if (cached > 0) {
    text += " (" + std::to_string(cached) + " from the cache)";
  }
  text += ", " + amount(static_cast<double>(bytes), "B") + ", " +
          amount(static_cast<double>(bytes) / seconds, "B/s");
  // Extrapolates from the rate so far: 100 of 400 files in 10 s leaves 10·300/100 = 30 s, shown as
  // "0:30 left".
  if (total != UINT64_MAX && files > 0 && files < total) {
    text += ", " +
            duration(seconds * static_cast<double>(total - files) / static_cast<double>(files)) +
            " left";
  }
  return text;
}

void Progress::run() {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // A run that stops within the first second never draws, so seconds is at least 1 in every line
  // drawn.
  if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    return;
  }
  do {
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    console_.status(line(seconds));
  } while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; }));
}

}  // namespace filecodes
