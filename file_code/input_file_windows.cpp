// Reading the input file on Windows, by its UTF-16 name.
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>

#include "file_code/input_file.hpp"

namespace filecode::platform {

namespace {

// ReadFile takes a 32-bit count.
constexpr std::size_t max_transfer = 1U << 30;

}  // namespace

OpenStatus open_input_file(const wchar_t* path, std::size_t size, InputFile& file) noexcept {
  if (size == 0 || std::wmemchr(path, L'\0', size) != nullptr) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
    return OpenStatus::cannot_open;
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
      path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  const DWORD open_error = ::GetLastError();
  if (mode_set) {
    ::SetThreadErrorMode(previous_mode, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    ::SetLastError(open_error);
    return OpenStatus::cannot_open;
  }
  file.handle = handle;
  return OpenStatus::opened;
}

OpenStatus open_input_file(const char* path, std::size_t size, InputFile& file) noexcept {
  // A path the system would see with replacement characters must not open a
  // file: anything that is not well-formed UTF-8 fails here, with the
  // converter's ERROR_NO_UNICODE_TRANSLATION.
  if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
    ::SetLastError(size == 0 ? ERROR_FILE_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE);
    return OpenStatus::cannot_open;
  }
  const int text_size = static_cast<int>(size);
  const int wide_size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, text_size, nullptr, 0);
  if (wide_size <= 0) {
    return OpenStatus::cannot_open;
  }
  auto* wide = static_cast<wchar_t*>(
      std::malloc((static_cast<std::size_t>(wide_size) + 1) * sizeof(wchar_t)));
  if (wide == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    errno = ENOMEM;
    return OpenStatus::out_of_memory;
  }
  OpenStatus status = OpenStatus::cannot_open;
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, text_size, wide, wide_size) ==
      wide_size) {
    wide[wide_size] = L'\0';
    status = open_input_file(wide, static_cast<std::size_t>(wide_size), file);
  }
  const SystemError error = save_system_error();
  std::free(wide);
  restore_system_error(error);
  return status;
}

ReadResult read_input_file(InputFile file, std::span<std::uint8_t> buffer) noexcept {
  const DWORD wanted =
      static_cast<DWORD>(buffer.size() < max_transfer ? buffer.size() : max_transfer);
  DWORD got = 0;
  if (::ReadFile(file.handle, buffer.data(), wanted, &got, nullptr) == 0) {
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

void close_input_file(InputFile file) noexcept {
  const SystemError error = save_system_error();
  ::CloseHandle(file.handle);
  restore_system_error(error);
}

namespace {

// FILETIME's 100 ns ticks since 1601 as nanoseconds since 1970.
std::int64_t nanoseconds(std::uint64_t ticks) {
  constexpr std::int64_t ticks_to_1970 = 116444736000000000;
  return (static_cast<std::int64_t>(ticks) - ticks_to_1970) * 100;
}

}  // namespace

bool read_facts(InputFile file, FileFacts& facts) noexcept {
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandle(file.handle, &information) == 0 ||
      ::GetFileInformationByHandleEx(file.handle, FileBasicInfo, &basic, sizeof basic) == 0) {
    return false;
  }
  facts.device = information.dwVolumeSerialNumber;
  facts.inode = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  facts.mtime_ns = nanoseconds(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart));
  facts.ctime_ns = nanoseconds(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  facts.regular = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                  ::GetFileType(file.handle) == FILE_TYPE_DISK;
  return true;
}

// Without a handle Windows tells neither the file's index nor its change
// time: the facts are read once the file is open.
bool read_facts(const char* /*path*/, std::size_t /*size*/, FileFacts& /*facts*/) noexcept {
  return false;
}

bool read_facts(const wchar_t* /*path*/, std::size_t /*size*/, FileFacts& /*facts*/) noexcept {
  return false;
}

SystemError save_system_error() noexcept {
  return {errno, ::GetLastError()};
}

void restore_system_error(SystemError error) noexcept {
  errno = error.errno_value;
  ::SetLastError(error.last_error);
}

}  // namespace filecode::platform
