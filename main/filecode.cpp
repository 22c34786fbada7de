#include "main/filecode.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "digest/crc64.hpp"
#include "digest/sha1.hpp"
#include "options/options.hpp"

namespace filecode {

namespace {

// The file is read in pieces of this size; memory use never depends on its length.
constexpr std::size_t read_buffer_size = 32768;

// A digest together with its printed form, as the copy loop needs it.
class Sha1Code {
 public:
  void write(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }

  std::string sum() {
    constexpr char hex_digits[] = "0123456789ABCDEF";
    const digest::Sha1Sum bytes = digest_.finish();
    std::string text(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      text[2 * i] = hex_digits[bytes[i] >> 4];
      text[2 * i + 1] = hex_digits[bytes[i] & 0xF];
    }
    return text;
  }

 private:
  digest::Sha1 digest_;
};

class Crc64Code {
 public:
  void write(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }

  std::string sum() const {
    std::array<char, 20> digits{};  // 2^64 - 1 has 20 decimal digits
    const auto result =
        std::to_chars(digits.data(), digits.data() + digits.size(), digest_.value());
    return std::string(digits.data(), result.ptr);
  }

 private:
  digest::Crc64 digest_;
};

// Streams the whole file into the digest. False if a read fails before the end.
template <typename Code>
bool copy_file(platform::InputFile& file, Code& code) {
  alignas(64) std::array<std::uint8_t, read_buffer_size> buffer;
  for (;;) {
    const platform::ReadResult got = file.read(buffer);
    switch (got.status) {
      case platform::ReadStatus::data:
        code.write(std::span<const std::uint8_t>(buffer.data(), got.size));
        break;
      case platform::ReadStatus::end_of_file:
        return true;
      case platform::ReadStatus::failed:
        return false;
    }
  }
}

template <typename Code>
std::string code_of_file(const std::string& path, const FileOpener& open) {
  std::string result;
  {
    const std::unique_ptr<platform::InputFile> file = open(path);
    if (!file) {
      return result;
    }
    Code code;
    if (copy_file(*file, code)) {
      result = code.sum();
    }
  }  // the file closes here, and during unwinding if anything above throws
  return result;
}

constexpr std::string_view result_prefix = "{ \"code\":\"";
constexpr std::string_view result_suffix = "\" }\n";

}  // namespace

std::string file_code(CodeKind kind, const std::string& path, const FileOpener& open) noexcept {
  try {
    switch (kind) {
      case CodeKind::sha1:
        return code_of_file<Sha1Code>(path, open);
      case CodeKind::crc64:
        return code_of_file<Crc64Code>(path, open);
    }
  } catch (...) {
    // Every fault ends in the empty code; the file was closed by unwinding.
  }
  return {};
}

std::string result_line(std::string_view code) {
  std::string line;
  line.reserve(result_prefix.size() + code.size() + result_suffix.size());
  line += result_prefix;
  line += code;
  line += result_suffix;
  return line;
}

std::string getsha1(const std::string& path) {
  return file_code(CodeKind::sha1, path, platform::open_input_file);
}

std::string getcrc64(const std::string& path) {
  return file_code(CodeKind::crc64, path, platform::open_input_file);
}

RunOutput run(std::span<const std::string> argv) {
  options::OptionSet options;
  options.add_text("inputfile", "full path of the file to get hashcode");
  options.add_text("hash", "crc64 or sha1");

  const std::string invocation = argv.empty() ? std::string() : argv.front();
  const std::span<const std::string> arguments = argv.empty() ? argv : argv.subspan(1);

  const options::ParseResult parsed = options.parse(arguments);
  switch (parsed.status) {
    case options::ParseStatus::help:
      return {0, {}, options.usage(invocation)};
    case options::ParseStatus::error:
      return {2, {}, parsed.message + "\n" + options.usage(invocation)};
    case options::ParseStatus::ok:
      break;
  }

  const std::string& hash = options.value("hash");
  const std::string& inputfile = options.value("inputfile");
  std::string code;
  if (hash == "crc64") {
    code = getcrc64(inputfile);
  } else if (hash == "sha1") {
    code = getsha1(inputfile);
  }

  return {0, result_line(code), {}};
}

}  // namespace filecode
