// The little the tool needs from the operating system: its arguments, one file
// opened read-only, and the two output streams. One implementation per OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Process-wide preparation before anything is written: a closed pipe must show
// up as a failed write, not as a fatal signal; output must be byte-exact.
void prepare_process();

// The argument vector as handed over by the system, the invocation name first.
std::vector<std::string> arguments(int argc, char** argv);

// Writes all of `text` with as few system calls as the OS allows (one for any
// line this tool prints), waiting while a non-blocking stream is full.
// Failures are ignored: there is no one left to tell.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace filecode::platform
