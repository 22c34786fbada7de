#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

namespace filecode::testing {

namespace {

// Names and paths are UTF-8 strings on every system, as the tool takes them;
// the narrow std::filesystem conversions would use the ANSI code page on
// Windows. On POSIX the bytes pass through unchanged, valid UTF-8 or not.
std::filesystem::path from_utf8(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
  std::random_device seed;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("filecode-test-" + std::to_string(seed()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name,
                                std::span<const std::uint8_t> bytes) const {
  const auto file = path_ / from_utf8(name);
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  if (!stream) {
    throw std::runtime_error("cannot write " + to_utf8(file));
  }
  return to_utf8(file);
}

std::string TempDir::write_file(const std::string& name, std::string_view text) const {
  return write_file(name, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace filecode::testing
