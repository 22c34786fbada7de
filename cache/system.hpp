// What the cache needs of the operating system: a lock with its condition,
// the wall clock, what the file systems are, and a few file calls. One
// implementation per OS (system_posix.cpp, system_windows.cpp). Paths here
// are the cache's own spelling: bytes on POSIX, UTF-8 on Windows. Nothing
// here throws or needs the C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filecode::cache {

// A lock with one condition to wait on, in place.
class Monitor {
 public:
  Monitor() noexcept;
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void lock() noexcept;
  void unlock() noexcept;
  // Waits, the lock held, until woken.
  void wait() noexcept;
  void wake_one() noexcept;

 private:
  alignas(16) unsigned char native_[128];
};

class Locked {
 public:
  explicit Locked(Monitor& monitor) noexcept : monitor_(monitor) { monitor_.lock(); }
  ~Locked() { monitor_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Monitor& monitor_;
};

// Nanoseconds since 1970-01-01 UTC, the clock file times are written with.
std::int64_t wall_clock_ns() noexcept;

// What went wrong with a system call, as the cache's errors sort it.
enum class Failure { none, absent, access, full, nomem, other };

// The system's error text for the last failure, for a sentence.
struct SystemError {
  Failure failure = Failure::none;
  int code = 0;  // errno, or GetLastError()
};
SystemError last_error() noexcept;
// Writes the system's text for `error` into text (NUL-terminated).
void describe(const SystemError& error, char* text, std::size_t size) noexcept;

// Whether the folder is on a file system where SQLite's locks and shared
// memory cannot be trusted (network, FUSE); `kind` names it ("NFS", ...).
// False with error set when the folder cannot be asked.
bool is_remote(const char* folder, bool& remote, const char*& kind, SystemError& error) noexcept;

// Creates the folder and the ones missing on the way.
bool make_folders(const char* folder, SystemError& error) noexcept;

// Reads up to size bytes from the start of the file at path into bytes.
// `got` is how many; a file that does not exist is absent, and a folder, a
// device or a FIFO is not_a_file (and is not read).
enum class Opened { read, absent, not_a_file, failed };
Opened read_start(const char* path, unsigned char* bytes, std::size_t size, std::size_t& got,
                  SystemError& error) noexcept;

// Whether files on the device of the file at path have a real change time,
// so that their times tell a new version of the contents (not FAT, exFAT or
// FUSE). `settled` is false when the answer holds for this path alone (the
// path is on another device by now, or cannot be asked).
bool has_change_times(const char* path, std::uint64_t device, bool& settled) noexcept;

// Whether a stat of the path says it does not exist (ENOENT, ENOTDIR;
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND): any other answer keeps it.
bool is_gone(const char* path) noexcept;

// The working directory, malloc'd, spelled as the cache spells paths; NULL
// if it cannot be had.
char* working_directory() noexcept;

#if defined(_WIN32)
// UTF-16 to UTF-8 and back, malloc'd; NULL if the text is not valid or
// memory ran out.
char* utf8_of(const wchar_t* text) noexcept;
wchar_t* utf16_of(const char* text) noexcept;
#endif

}  // namespace filecode::cache
