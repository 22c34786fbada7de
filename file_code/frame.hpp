// The frame behind every file code: open the file read-only, stream it through
// the digest in 32 KiB reads, print the sum, close the file, and turn every
// failure into the empty code. The tool's getsha1 and getcrc64 and the
// library's filecode_file_code are this one routine.
//
// It is part of libfilecode, so it uses nothing of the C++ runtime: no
// exceptions, no C++ allocation (the read buffer comes from malloc), and its
// seam is plain function pointers rather than std::function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "file_code/input_file.hpp"

namespace filecode {

enum class CodeKind { sha1, crc64 };

// Why no code came out; callers of the tool never see the difference.
enum class FileCodeStatus {
  ok,
  cannot_open,    // the source could not be opened
  cannot_read,    // a read failed before the end of the file
  out_of_memory,  // an allocation failed
};

// The file is read in pieces of this size; memory use never depends on its length.
inline constexpr std::size_t read_buffer_size = 32768;

// 40 hexadecimal digits for SHA-1; 2^64 - 1 has only 20 decimal digits.
inline constexpr std::size_t max_code_length = 40;

struct FileCode {
  FileCodeStatus status = FileCodeStatus::cannot_open;
  std::size_t size = 0;                            // 0 unless status is ok
  std::uint64_t bytes = 0;                         // read from the source, also before a failure
  std::array<char, max_code_length + 1> digits{};  // NUL-terminated

  std::string_view text() const { return {digits.data(), size}; }
};

// Where the frame's bytes come from: an opener, a reader and a closer over the
// caller's context. close runs exactly once after every successful open.
// Tests substitute their own to inject failures and count closes.
struct FileSource {
  void* context = nullptr;
  platform::OpenStatus (*open)(void* context) noexcept = nullptr;
  platform::ReadResult (*read)(void* context, std::span<std::uint8_t> buffer) noexcept = nullptr;
  void (*close)(void* context) noexcept = nullptr;
};

// A file by its name as a source: what file_code(kind, path, size) reads, for
// callers that read files piece by piece themselves (the batch's lanes).
template <typename Char>
struct NamedFile {
  const Char* path;
  std::size_t size;
  platform::InputFile file{};

  static platform::OpenStatus open(void* context) noexcept {
    auto& self = *static_cast<NamedFile*>(context);
    return platform::open_input_file(self.path, self.size, self.file);
  }
  static platform::ReadResult read(void* context, std::span<std::uint8_t> buffer) noexcept {
    return platform::read_input_file(static_cast<NamedFile*>(context)->file, buffer);
  }
  static void close(void* context) noexcept {
    platform::close_input_file(static_cast<NamedFile*>(context)->file);
  }
  FileSource source() noexcept { return {this, &open, &read, &close}; }
};

// Why an open gave no file, as a file code's status.
FileCodeStatus open_failure(platform::OpenStatus status) noexcept;

// The code of the source's bytes, or the empty code with the reason. After a
// failure the system's error value (errno, the Windows last error) holds the
// cause; after success it is what it was before the call.
FileCode file_code(CodeKind kind, const FileSource& source) noexcept;

// The file at `path`, `size` bytes long (no terminating NUL counted), opened
// read-only and closed again.
FileCode file_code(CodeKind kind, const char* path, std::size_t size) noexcept;
#if defined(_WIN32)
FileCode file_code(CodeKind kind, const wchar_t* path, std::size_t size) noexcept;
#endif

// A file the caller opened, from its current position to its end. It is
// never closed here.
FileCode file_code(CodeKind kind, platform::InputFile file) noexcept;

// The printed forms of the two digests, NUL-terminated; each returns the
// number of characters before the NUL. `text` has room for max_code_length + 1.
std::size_t sha1_text(const std::uint8_t* digest, char* text) noexcept;
std::size_t crc64_text(std::uint64_t crc, char* text) noexcept;

}  // namespace filecode
