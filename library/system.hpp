// What the batch needs of the operating system besides files: a lock with
// its condition, a clock, the thread's error value, and threads that run
// with every signal blocked. One implementation per OS (system_posix.cpp,
// system_windows.cpp). Like the rest of the library, nothing here throws or
// needs the C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filecode::library {

// A lock with one condition to wait on. The system's objects live in place,
// in room the OS file checks is enough.
class Monitor {
 public:
  Monitor() noexcept;
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  // Waits, the lock held, until woken or `milliseconds` have passed.
  void wait_for(std::uint64_t milliseconds) noexcept;
  void wake_all() noexcept;
  void wake_one() noexcept;

 private:
  alignas(16) unsigned char native_[128];
};

// Milliseconds on a clock that only goes forward.
std::uint64_t now_ms() noexcept;

// The cause behind a failure as results report it: errno, or on Windows the
// thread's last error.
int last_error() noexcept;
// The same value for memory running out (ENOMEM, ERROR_NOT_ENOUGH_MEMORY).
int out_of_memory_error() noexcept;

using ThreadMain = void (*)(void* argument);

// A thread the library started, to be joined. It must stay where it is
// until joined: the new thread reads its main and argument from here.
struct Thread {
  ThreadMain main = nullptr;
  void* argument = nullptr;
  alignas(alignof(void*)) unsigned char native[2 * sizeof(void*)] = {};
};

// Starts main(argument) on a new thread with every signal blocked, so that a
// signal meant for the process reaches one of the caller's threads, whose
// handlers expect it; the caller's mask is left as it was. A small stack
// suits threads that run only the library's own code (frames of a few KiB,
// buffers on the heap); threads that run the caller's callbacks get the
// system's default. False if the thread, or its mask, cannot be had.
bool start_thread(Thread& thread, ThreadMain main, void* argument, bool small_stack) noexcept;
void join_thread(Thread& thread) noexcept;

// Asks the system to start reading the first `bytes` of the regular file at
// `path` into memory, and returns at once, so that the thread that hashes it
// later finds them there: the batch's reads ahead. True if they were in
// memory already, so nothing was asked. Anything that is not a regular file
// is left alone, and a file that cannot be opened is no error here (its
// worker tells why). The system's error value is left as it was. Where the
// system offers no such request, it does nothing and says true.
bool fetch_ahead(const char* path, std::uint64_t bytes) noexcept;
bool fetch_ahead(const wchar_t* path, std::uint64_t bytes) noexcept;
// Whether fetch_ahead asks the system anything here.
bool fetches_ahead() noexcept;

// How many descriptors the process may have open (RLIMIT_NOFILE); as good
// as unbounded where there is no such limit.
std::size_t descriptors_allowed() noexcept;
// Whether a failure's cause is that the process or the system ran out of
// descriptors (EMFILE, ENFILE).
bool out_of_descriptors(int cause) noexcept;
// Sleeps about this long.
void pause_ms(unsigned milliseconds) noexcept;

}  // namespace filecode::library
