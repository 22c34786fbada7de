// The frame behind every file code: open the file read-only, stream it through
// the digest in 32 KiB reads, print the sum, close the file, and turn every
// failure into the empty code. The tool's getsha1 and getcrc64 and the
// library's filecode_file_code are this one routine.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "file_code/input_file.hpp"

namespace filecode {

enum class CodeKind { sha1, crc64 };

// Why no code came out; callers of the tool never see the difference.
enum class FileCodeStatus {
  ok,
  cannot_open,    // the opener gave no file
  cannot_read,    // a read failed before the end of the file
  out_of_memory,  // an allocation failed
  fault,          // anything else that went wrong
};

// The file is read in pieces of this size; memory use never depends on its length.
inline constexpr std::size_t read_buffer_size = 32768;

// 40 hexadecimal digits for SHA-1; 2^64 - 1 has only 20 decimal digits.
inline constexpr std::size_t max_code_length = 40;

struct FileCode {
  FileCodeStatus status = FileCodeStatus::fault;
  std::size_t size = 0;                            // 0 unless status is ok
  std::array<char, max_code_length + 1> digits{};  // NUL-terminated

  std::string_view text() const { return {digits.data(), size}; }
};

// How the frame opens its file: null if the file cannot be opened. Tests
// substitute their own to inject read failures and count closes.
using FileOpener = std::function<std::unique_ptr<platform::InputFile>()>;

// Never throws; a fault inside (an exception from the opener or a read)
// gives the empty code, after the file is closed.
FileCode file_code(CodeKind kind, const FileOpener& open) noexcept;

}  // namespace filecode
