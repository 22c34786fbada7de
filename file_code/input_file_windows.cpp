// Reading the input file on Windows, by its UTF-16 name.
#include <windows.h>

#include <algorithm>

#include "file_code/input_file.hpp"
#include "platform/windows_text.hpp"

namespace filecode::platform {

namespace {

// ReadFile takes a 32-bit count.
constexpr std::size_t max_transfer = 1U << 30;

class WindowsInputFile final : public InputFile {
 public:
  explicit WindowsInputFile(HANDLE handle) : handle_(handle) {}
  ~WindowsInputFile() override { ::CloseHandle(handle_); }

  ReadResult read(std::span<std::uint8_t> buffer) override {
    const DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), max_transfer));
    DWORD got = 0;
    if (::ReadFile(handle_, buffer.data(), wanted, &got, nullptr) == 0) {
      // A pipe whose writer has gone is the end of its data, as on POSIX.
      if (::GetLastError() == ERROR_BROKEN_PIPE) {
        return {ReadStatus::end_of_file, 0};
      }
      return {ReadStatus::failed, 0};
    }
    if (got == 0 && wanted != 0) {
      return {ReadStatus::end_of_file, 0};
    }
    return {ReadStatus::data, got};
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) {
    return nullptr;
  }
  // A drive without a medium must fail the open, not wait for somebody to
  // click a message box; this thread's mode says so whatever the process's
  // is (the library runs in other programs' processes), and is put back.
  DWORD previous_mode = 0;
  const bool mode_set =
      ::SetThreadErrorMode(::GetThreadErrorMode() | SEM_FAILCRITICALERRORS, &previous_mode) != 0;
  // Others may go on writing, renaming or deleting while the file is read,
  // just as on POSIX; a directory cannot be opened this way and fails here.
  const HANDLE handle = ::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (mode_set) {
    ::SetThreadErrorMode(previous_mode, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  // The handle must not leak if the object cannot be made.
  std::unique_ptr<InputFile> file;
  try {
    file = std::make_unique<WindowsInputFile>(handle);
  } catch (...) {
    ::CloseHandle(handle);
    throw;
  }
  return file;
}

std::unique_ptr<InputFile> open_input_file(const std::string& path) {
  // A path the system would see with replacement characters must not open a
  // file: anything that is not well-formed UTF-8 fails here.
  std::wstring wide_path;
  if (path.empty() || !utf8_to_wide(path, wide_path, Utf8Errors::refuse)) {
    return nullptr;
  }
  return open_input_file(wide_path);
}

}  // namespace filecode::platform
