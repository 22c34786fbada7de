#include "file_code/frame.hpp"

#include <charconv>
#include <cstdint>
#include <new>
#include <span>

#include "digest/crc64.hpp"
#include "digest/sha1.hpp"

namespace filecode {

namespace {

// Each digest together with its printed form, as the copy loop needs it.
class Sha1Code {
 public:
  void write(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }

  void print(FileCode& code) {
    constexpr char hex_digits[] = "0123456789ABCDEF";
    const digest::Sha1Sum bytes = digest_.finish();
    static_assert(2 * bytes.size() <= max_code_length);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      code.digits[2 * i] = hex_digits[bytes[i] >> 4];
      code.digits[2 * i + 1] = hex_digits[bytes[i] & 0xF];
    }
    code.size = 2 * bytes.size();
  }

 private:
  digest::Sha1 digest_;
};

class Crc64Code {
 public:
  void write(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }

  void print(FileCode& code) const {
    const auto result =
        std::to_chars(code.digits.data(), code.digits.data() + max_code_length, digest_.value());
    code.size = static_cast<std::size_t>(result.ptr - code.digits.data());
  }

 private:
  digest::Crc64 digest_;
};

// The read buffer lives on the heap: the library runs on callers' threads,
// whose stacks may be small.
struct ReadBuffer {
  static constexpr std::align_val_t alignment{64};

  ReadBuffer() : bytes(static_cast<std::uint8_t*>(::operator new(read_buffer_size, alignment))) {}
  ~ReadBuffer() { ::operator delete(bytes, alignment); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::span<std::uint8_t> span() const { return {bytes, read_buffer_size}; }

  std::uint8_t* bytes;
};

// Streams the whole file into the digest. False if a read fails before the end.
template <typename Code>
bool copy_file(platform::InputFile& file, Code& code) {
  const ReadBuffer buffer;
  for (;;) {
    const platform::ReadResult got = file.read(buffer.span());
    switch (got.status) {
      case platform::ReadStatus::data:
        code.write(buffer.span().first(got.size));
        break;
      case platform::ReadStatus::end_of_file:
        return true;
      case platform::ReadStatus::failed:
        return false;
    }
  }
}

template <typename Code>
FileCode code_of_file(const FileOpener& open) {
  FileCode result;
  const std::unique_ptr<platform::InputFile> file = open();
  if (!file) {
    result.status = FileCodeStatus::cannot_open;
    return result;
  }
  Code code;
  if (copy_file(*file, code)) {
    code.print(result);
    result.status = FileCodeStatus::ok;
  } else {
    result.status = FileCodeStatus::cannot_read;
  }
  return result;
}  // the file closes here, and during unwinding if anything above throws

FileCode failed(FileCodeStatus status) {
  FileCode code;
  code.status = status;
  return code;
}

}  // namespace

FileCode file_code(CodeKind kind, const FileOpener& open) noexcept {
  try {
    switch (kind) {
      case CodeKind::sha1:
        return code_of_file<Sha1Code>(open);
      case CodeKind::crc64:
        return code_of_file<Crc64Code>(open);
    }
  } catch (const std::bad_alloc&) {
    return failed(FileCodeStatus::out_of_memory);
  } catch (...) {
    // Every other fault ends in the empty code too; the file was closed by
    // unwinding.
  }
  return failed(FileCodeStatus::fault);
}

}  // namespace filecode
