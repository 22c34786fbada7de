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
