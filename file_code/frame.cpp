#include "file_code/frame.hpp"

#include <cerrno>
#include <cstdlib>

#include "digest/crc64.hpp"
#include "digest/sha1.hpp"

namespace filecode {

namespace {

// Each digest together with its printed form, as the copy loop needs it.
class Sha1Code {
 public:
  void write(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }

  void print(FileCode& code) {
    const digest::Sha1Sum bytes = digest_.finish();
    code.size = sha1_text(bytes.data(), code.digits.data());
  }

 private:
  digest::Sha1 digest_;
};

class Crc64Code {
 public:
  void write(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }

  void print(FileCode& code) const { code.size = crc64_text(digest_.value(), code.digits.data()); }

 private:
  digest::Crc64 digest_;
};

// The read buffer lives on the heap: the library runs on callers' threads,
// whose stacks may be small.
class ReadBuffer {
 public:
  ReadBuffer() noexcept : bytes_(static_cast<std::uint8_t*>(std::malloc(read_buffer_size))) {}
  ~ReadBuffer() {
    const platform::SystemError error = platform::save_system_error();
    std::free(bytes_);
    platform::restore_system_error(error);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  bool allocated() const { return bytes_ != nullptr; }
  std::span<std::uint8_t> span() const { return {bytes_, read_buffer_size}; }

 private:
  std::uint8_t* bytes_;
};

// Streams the whole source into the digest, counting the bytes. False if a
// read fails before the end.
template <typename Code>
bool copy_all(const FileSource& source, const ReadBuffer& buffer, Code& code,
              std::uint64_t& bytes) {
  for (;;) {
    const platform::ReadResult got = source.read(source.context, buffer.span());
    switch (got.status) {
      case platform::ReadStatus::data:
        code.write(buffer.span().first(got.size));
        bytes += got.size;
        break;
      case platform::ReadStatus::end_of_file:
        return true;
      case platform::ReadStatus::failed:
        return false;
    }
  }
}

template <typename Code>
FileCodeStatus code_of(const FileSource& source, FileCode& result) {
  const ReadBuffer buffer;
  if (!buffer.allocated()) {
    errno = ENOMEM;
    return FileCodeStatus::out_of_memory;
  }
  const platform::OpenStatus opened = source.open(source.context);
  if (opened != platform::OpenStatus::opened) {
    return open_failure(opened);
  }
  Code code;
  const bool read_all = copy_all(source, buffer, code, result.bytes);
  source.close(source.context);  // keeps the system's error value
  if (!read_all) {
    return FileCodeStatus::cannot_read;
  }
  code.print(result);
  return FileCodeStatus::ok;
}

template <typename Char>
FileCode named_file_code(CodeKind kind, const Char* path, std::size_t size) noexcept {
  NamedFile<Char> named{path, size};
  return file_code(kind, named.source());
}

// A file the caller opened: nothing to open, nothing to close.
struct OpenFile {
  static platform::OpenStatus open(void* /*context*/) noexcept {
    return platform::OpenStatus::opened;
  }
  static platform::ReadResult read(void* context, std::span<std::uint8_t> buffer) noexcept {
    return platform::read_input_file(*static_cast<platform::InputFile*>(context), buffer);
  }
  static void close(void* /*context*/) noexcept {}
};

}  // namespace

FileCodeStatus open_failure(platform::OpenStatus status) noexcept {
  return status == platform::OpenStatus::out_of_memory ? FileCodeStatus::out_of_memory
                                                       : FileCodeStatus::cannot_open;
}

FileCode file_code(CodeKind kind, const FileSource& source) noexcept {
  const platform::SystemError before = platform::save_system_error();
  FileCode result;
  switch (kind) {
    case CodeKind::sha1:
      result.status = code_of<Sha1Code>(source, result);
      break;
    case CodeKind::crc64:
      result.status = code_of<Crc64Code>(source, result);
      break;
  }
  if (result.status == FileCodeStatus::ok) {
    platform::restore_system_error(before);
  } else {
    result.size = 0;
    result.digits[0] = '\0';
  }
  return result;
}

FileCode file_code(CodeKind kind, const char* path, std::size_t size) noexcept {
  return named_file_code(kind, path, size);
}

#if defined(_WIN32)
FileCode file_code(CodeKind kind, const wchar_t* path, std::size_t size) noexcept {
  return named_file_code(kind, path, size);
}
#endif

FileCode file_code(CodeKind kind, platform::InputFile file) noexcept {
  return file_code(kind, {&file, &OpenFile::open, &OpenFile::read, &OpenFile::close});
}

std::size_t sha1_text(const std::uint8_t* digest, char* text) noexcept {
  constexpr char hex_digits[] = "0123456789ABCDEF";
  static_assert(2 * digest::sha1_digest_size <= max_code_length);
  for (std::size_t i = 0; i < digest::sha1_digest_size; ++i) {
    text[2 * i] = hex_digits[digest[i] >> 4];
    text[2 * i + 1] = hex_digits[digest[i] & 0xF];
  }
  text[2 * digest::sha1_digest_size] = '\0';
  return 2 * digest::sha1_digest_size;
}

std::size_t crc64_text(std::uint64_t crc, char* text) noexcept {
  // The digits come out last first; 2^64 - 1 has 20 of them.
  char reversed[20];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + crc % 10);
    crc /= 10;
  } while (crc != 0);
  for (std::size_t i = 0; i < count; ++i) {
    text[i] = reversed[count - 1 - i];
  }
  text[count] = '\0';
  return count;
}

}  // namespace filecode
