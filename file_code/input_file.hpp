// One file opened read-only and read from start to end: all the file codes
// need of the operating system. One implementation per OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace filecode::platform {

enum class ReadStatus { data, end_of_file, failed };

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::size_t size = 0;  // bytes placed in the buffer when status is `data`
};

// A file open for reading. Closing happens exactly once, in the destructor;
// whatever the close reports is ignored, since every byte was already read.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  virtual ~InputFile() = default;

  // Reads the next bytes, at most buffer.size(). Interrupted reads are retried.
  virtual ReadResult read(std::span<std::uint8_t> buffer) = 0;
};

// Opens the file at `path` (UTF-8 on Windows, raw bytes elsewhere) read-only.
// Returns null on any failure, including the empty path and a path holding a
// NUL byte, which the system would otherwise silently cut short.
std::unique_ptr<InputFile> open_input_file(const std::string& path);

#if defined(_WIN32)
// The same for a path already in UTF-16, as Windows spells file names.
std::unique_ptr<InputFile> open_input_file(const std::wstring& path);
#endif

}  // namespace filecode::platform
