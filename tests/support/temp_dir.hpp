// A fresh directory for one test's files, removed with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace filecode::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` (UTF-8 on Windows, bytes elsewhere)
  // inside the directory and returns its path, spelled the same way.
  std::string write_file(const std::string& name, std::span<const std::uint8_t> bytes) const;
  std::string write_file(const std::string& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace filecode::testing
