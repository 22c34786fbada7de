// One file opened read-only and read from start to end: all the file codes
// need of the operating system. One implementation per OS. Nothing here
// throws or allocates with C++; a failure leaves its cause in errno (POSIX) or
// in the thread's last-error value (Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace filecode::platform {

enum class ReadStatus { data, end_of_file, failed };

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::size_t size = 0;  // bytes placed in the buffer when status is `data`
};

enum class OpenStatus { opened, cannot_open, out_of_memory };

// An open file as the system names it: a descriptor, or a Windows HANDLE.
struct InputFile {
#if defined(_WIN32)
  void* handle = nullptr;
#else
  int fd = -1;
#endif
};

// Opens the file at `path`, `size` bytes long (UTF-8 on Windows, raw bytes
// elsewhere), read-only. Fails on the empty path and on a path holding a NUL
// byte, which the system would otherwise silently cut short.
OpenStatus open_input_file(const char* path, std::size_t size, InputFile& file) noexcept;

#if defined(_WIN32)
// The same for a path already in UTF-16, as Windows spells file names.
OpenStatus open_input_file(const wchar_t* path, std::size_t size, InputFile& file) noexcept;
#endif

// Reads the next bytes, at most buffer.size(), from the file's current
// position. Interrupted reads are retried.
ReadResult read_input_file(InputFile file, std::span<std::uint8_t> buffer) noexcept;

// Closes the file; whatever the close reports is ignored, since every byte
// was already read, and the system's error value stays as it was.
void close_input_file(InputFile file) noexcept;

// What identifies an open file and the version of its contents: what the
// library's batch compares before the first read and after the last, and
// what its store of codes keys an entry by. Times in nanoseconds since
// 1970; ctime is the last change of contents or metadata (st_ctime, and on
// Windows ChangeTime, not the creation time).
struct FileFacts {
  std::uint64_t device = 0;  // st_dev; on Windows the volume's serial number
  std::uint64_t inode = 0;   // st_ino; on Windows the file's index
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool regular = false;  // a regular file, whose facts say anything of its bytes

  bool same_as(const FileFacts& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns && regular == other.regular;
  }
};

// The facts of an open file (fstat; GetFileInformationByHandle and its
// basic information). False, with the cause in the system's error value,
// where the system cannot tell them.
bool read_facts(InputFile file, FileFacts& facts) noexcept;

// The facts of the file at `path` without opening it (stat(2), following
// links), as open_input_file would name it. False where that cannot be done
// without a handle (Windows), for a path open_input_file would refuse, or
// when the system says no (the open then tells why).
bool read_facts(const char* path, std::size_t size, FileFacts& facts) noexcept;
#if defined(_WIN32)
bool read_facts(const wchar_t* path, std::size_t size, FileFacts& facts) noexcept;
#endif

// The system's error value of this thread (errno, and on Windows the last
// error too), to keep across calls that may change it.
struct SystemError {
  int errno_value = 0;
#if defined(_WIN32)
  unsigned long last_error = 0;
#endif
};
SystemError save_system_error() noexcept;
void restore_system_error(SystemError error) noexcept;

}  // namespace filecode::platform
