// The cache's system layer on Windows: slim reader/writer locks, condition
// variables, the system time, the volumes' drive types and file system
// names. Paths come as UTF-8 and go to the wide functions as UTF-16.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "cache/system.hpp"

namespace filecode::cache {

namespace {

// SRW locks and condition variables need no destruction, so the initializers are all their setup.
struct NativeMonitor {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

NativeMonitor& native(unsigned char* room) {
  return *std::launder(reinterpret_cast<NativeMonitor*>(room));
}

// Sorts GetLastError codes into the cache's classes. Sharing and lock violations count as access,
// both disk-full codes count as full, and anything unlisted is other.
SystemError error_of(DWORD code) {
  Failure failure = Failure::other;
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      failure = Failure::access;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      failure = Failure::full;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      failure = Failure::nomem;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      failure = Failure::absent;
      break;
    default:
      break;
  }
  return {failure, static_cast<int>(code)};
}

// The root of the volume the path is on ("C:\", "\\server\share\"), into
// room of `size` characters.
bool volume_of(const wchar_t* path, wchar_t* root, DWORD size) {
  // Fails when the root does not fit in size characters or the path cannot be resolved; the error
  // is left in GetLastError.
  return GetVolumePathNameW(path, root, size) != 0;
}

// A UTF-16 path for the wide functions, freed when it goes.
class WidePath {
 public:
  // text_ is NULL when the UTF-8 is invalid or memory ran out, so callers check get() before use.
  explicit WidePath(const char* path) noexcept : text_(utf16_of(path)) {}
  ~WidePath() { std::free(text_); }
  WidePath(const WidePath&) = delete;
  WidePath& operator=(const WidePath&) = delete;
  const wchar_t* get() const { return text_; }

 private:
  wchar_t* text_;
};

}  // namespace

// Monitor's room must hold the native pair, or the placement new would overrun it.
static_assert(sizeof(NativeMonitor) <= sizeof(unsigned char[128]) && alignof(NativeMonitor) <= 16);

Monitor::Monitor() noexcept {
  new (native_) NativeMonitor;
}

// Nothing to release: SRW locks and condition variables have no destroy call.
Monitor::~Monitor() = default;

void Monitor::lock() noexcept {
  AcquireSRWLockExclusive(&native(native_).lock);
}
void Monitor::unlock() noexcept {
  ReleaseSRWLockExclusive(&native(native_).lock);
}
void Monitor::wait() noexcept {
  NativeMonitor& m = native(native_);
  // Exclusive mode matches lock(); with INFINITE it returns only once woken, possibly spuriously,
  // and holds the lock again.
  SleepConditionVariableSRW(&m.changed, &m.lock, INFINITE, 0);
}
void Monitor::wake_one() noexcept {
  WakeConditionVariable(&native(native_).changed);
}

std::int64_t wall_clock_ns() noexcept {
  // 100 ns ticks since 1601-01-01; GetSystemTimePreciseAsFileTime needs
  // Windows 8.
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // Subtracting the epoch offset in ticks moves the count from 1601 to 1970 before scaling 100 ns
  // ticks to nanoseconds.
  return (ticks - 116444736000000000) * 100;
}

SystemError last_error() noexcept {
  return error_of(GetLastError());
}

void describe(const SystemError& error, char* text, std::size_t size) noexcept {
  if (size == 0) {
    return;
  }
  wchar_t message[256] = {};
  // length is the characters written without the terminator, or 0 when the system has no text for
  // the code.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error.code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     message, sizeof message / sizeof message[0], nullptr);
  DWORD end = length;
  // Trailing line breaks, spaces and the final period go, so the text fits inside a sentence.
  while (end > 0 && (message[end - 1] == L'\r' || message[end - 1] == L'\n' ||
                     message[end - 1] == L' ' || message[end - 1] == L'.')) {
    --end;
  }
  message[end] = L'\0';
  text[0] = '\0';
  // Converting with -1 includes the terminator; a result too long for text fails, and "unknown
  // error" is written instead.
  if (end == 0 || WideCharToMultiByte(CP_UTF8, 0, message, -1, text, static_cast<int>(size),
                                      nullptr, nullptr) == 0) {
    std::strncpy(text, "unknown error", size - 1);
  }
  text[size - 1] = '\0';
}

bool is_remote(const char* folder, bool& remote, const char*& kind, SystemError& error) noexcept {
  const WidePath path(folder);
  wchar_t root[MAX_PATH + 1];
  // A path that fails conversion or has no resolvable volume root is reported through last_error.
  if (path.get() == nullptr || !volume_of(path.get(), root, MAX_PATH + 1)) {
    error = last_error();
    return false;
  }
  // Only the drive type of the volume root is asked, so kind is one generic phrase rather than a
  // file system name.
  remote = GetDriveTypeW(root) == DRIVE_REMOTE;
  kind = remote ? "a network drive" : "";
  return true;
}

bool make_folders(const char* folder, SystemError& error) noexcept {
  wchar_t* path = utf16_of(folder);
  if (path == nullptr) {
    error = error_of(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const std::size_t length = std::wcslen(path);
  bool made = true;
  // Either slash ends a prefix; "C:\a\b" tries "C:", "C:\a" and then the whole path.
  for (std::size_t end = 1; end <= length && made; ++end) {
    if (end != length && path[end] != L'\\' && path[end] != L'/') {
      continue;
    }
    const wchar_t kept = path[end];
    path[end] = L'\0';
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // A drive's or a share's root cannot be made: its own failure tells.
      if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD failed = GetLastError();
        // A failure is forgiven only while the prefix is still missing, more path follows, and the
        // prefix is a bare drive or starts with a backslash as a share does; the whole path never
        // gets this pass.
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES && kept != L'\0' &&
            (end <= 2 || path[0] == L'\\')) {
          // "C:" or part of "\\server\share": the next prefix says more.
        } else {
          error = error_of(failed);
          made = false;
        }
      }
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      error = error_of(ERROR_DIRECTORY);
      made = false;
    }
    path[end] = kept;
  }
  std::free(path);
  return made;
}

Opened read_start(const char* path, unsigned char* bytes, std::size_t size, std::size_t& got,
                  SystemError& error) noexcept {
  got = 0;
  const WidePath wide(path);
  if (wide.get() == nullptr) {
    error = error_of(ERROR_NOT_ENOUGH_MEMORY);
    return Opened::failed;
  }
  // Checked before opening because a folder is reported as not_a_file without being opened.
  const DWORD attributes = GetFileAttributesW(wide.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = last_error();
    return error.failure == Failure::absent ? Opened::absent : Opened::failed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Opened::not_a_file;
  }
  // Sharing read, write and delete lets a file that others are writing, renaming or deleting still
  // be read.
  const HANDLE file =
      CreateFileW(wide.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = last_error();
    return error.failure == Failure::absent ? Opened::absent : Opened::failed;
  }
  Opened opened = Opened::read;
  // Pipes, consoles and other devices are not read, only closed.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    opened = Opened::not_a_file;
  }
  while (opened == Opened::read && got < size) {
    DWORD read = 0;
    // Each ReadFile asks for what is still missing; zero bytes read on success is end of file.
    if (!ReadFile(file, bytes + got, static_cast<DWORD>(size - got), &read, nullptr)) {
      error = last_error();
      opened = Opened::failed;
    } else if (read == 0) {
      break;
    } else {
      got += read;
    }
  }
  CloseHandle(file);
  return opened;
}

bool has_change_times(const char* path, std::uint64_t device, bool& settled) noexcept {
  settled = false;
  const WidePath wide(path);
  wchar_t root[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1] = {};
  DWORD serial = 0;
  // The serial number and file system name both come from the volume root of the path.
  if (wide.get() == nullptr || !volume_of(wide.get(), root, MAX_PATH + 1) ||
      !GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, name, MAX_PATH + 1)) {
    return false;
  }
  // The batch's device is the volume's serial number, of which this call
  // gives the low 32 bits.
  if (serial != static_cast<DWORD>(device & 0xFFFFFFFFu)) {
    // The path's volume is no longer the recorded device, so settled stays false.
    return false;
  }
  settled = true;
  // FAT's and exFAT's change time is the creation time.
  return _wcsicmp(name, L"FAT") != 0 && _wcsicmp(name, L"FAT32") != 0 &&
         _wcsicmp(name, L"exFAT") != 0;
}

bool is_gone(const char* path) noexcept {
  const WidePath wide(path);
  // A path that does not convert, or that still has attributes, is kept.
  if (wide.get() == nullptr || GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  // Read straight after the failed call so no other call can replace the error.
  const DWORD failed = GetLastError();
  return failed == ERROR_FILE_NOT_FOUND || failed == ERROR_PATH_NOT_FOUND;
}

char* working_directory() noexcept {
  // With no buffer the call returns the size needed including the terminator.
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) {
    return nullptr;
  }
  auto* wide = static_cast<wchar_t*>(std::malloc(size * sizeof(wchar_t)));
  if (wide == nullptr) {
    return nullptr;
  }
  char* text = nullptr;
  const DWORD written = GetCurrentDirectoryW(size, wide);
  // A result of size or more means the directory changed and grew between the two calls, so NULL
  // is returned rather than a cut path.
  if (written != 0 && written < size) {
    text = utf8_of(wide);
  }
  std::free(wide);
  return text;
}

char* utf8_of(const wchar_t* text) noexcept {
  // With -1 as the length the size includes the terminator; WC_ERR_INVALID_CHARS makes unpaired
  // surrogates fail instead of being replaced.
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return nullptr;
  }
  auto* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  // The second conversion must write exactly the size measured, or the buffer is freed and NULL
  // returned.
  if (out != nullptr && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, size,
                                            nullptr, nullptr) != size) {
    std::free(out);
    out = nullptr;
  }
  return out;
}

wchar_t* utf16_of(const char* text) noexcept {
  // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail here; the size counts the terminator.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (size <= 0) {
    return nullptr;
  }
  auto* out = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(size) * sizeof(wchar_t)));
  if (out != nullptr &&
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, size) != size) {
    std::free(out);
    out = nullptr;
  }
  return out;
}

}  // namespace filecode::cache
