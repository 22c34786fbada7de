// The program's process on Windows: names in UTF-16 towards the system and
// as WTF-8 bytes inside (so a name with an unpaired surrogate survives), the
// standard streams written as bytes (a console gets UTF-16).
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "filecodes/system.hpp"
#include "filecodes/text.hpp"

namespace filecodes {

namespace {

// wchar_t is 16 bits on Windows, so the name's units are viewed as char16_t in place. The view is
// good only while name lives.
std::u16string_view as_utf16(const NativeString& name) {
  return {reinterpret_cast<const char16_t*>(name.data()), name.size()};
}

HANDLE handle_of(Stream stream) {
  return ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// WriteFile and ReadFile take 32-bit counts.
constexpr std::size_t max_transfer = 1U << 30;

}  // namespace

// An unpaired surrogate becomes its own three WTF-8 bytes, so the name still survives the trip
// back through native_name.
std::string name_bytes(const NativeString& name) {
  return wtf8_from_utf16(as_utf16(name));
}

// NUL is refused first. Then any bytes that are not WTF-8 give nullopt.
std::optional<NativeString> native_name(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::u16string> wide = utf16_from_wtf8(bytes);
  if (!wide) {
    return std::nullopt;
  }
  return NativeString(reinterpret_cast<const wchar_t*>(wide->data()), wide->size());
}

// Each byte becomes one UTF-16 unit, which spells the same text only for ASCII.
NativeString native_literal(std::string_view ascii) {
  return NativeString(ascii.begin(), ascii.end());
}

// Windows has no SIGPIPE. A closed pipe comes back from WriteFile as an error, and write_all
// handles it.
void prepare_process() {
  // No message box may wait for a click: not for a drive without a medium,
  // not for a crash.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// GetConsoleMode succeeds only for a console handle, so a redirected stream is no terminal.
bool is_terminal(Stream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(stream), &mode) != 0;
}

// The visible window's width, not the screen buffer's. Left 0 and Right 119 give 120 columns.
unsigned terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(handle_of(Stream::err), &info) == 0) {
    return 0;
  }
  return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

WriteStatus write_all(Stream stream, std::string_view text, std::string& why) {
  const HANDLE handle = handle_of(stream);
  // A process started with no such stream is treated like a reader that has gone away.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return WriteStatus::closed;
  }
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode) != 0) {
    // A console shows characters, not bytes: UTF-16 reads right whatever
    // its code page is.
    const std::optional<std::u16string> wide = utf16_from_wtf8(text);
    // Text that is not WTF-8 is shown with each byte widened on its own, so it still appears.
    const std::wstring shown =
        wide ? std::wstring(wide->begin(), wide->end()) : std::wstring(text.begin(), text.end());
    DWORD written = 0;
    (void)::WriteConsoleW(handle, shown.data(), static_cast<DWORD>(shown.size()), &written,
                          nullptr);
    // Console writes are reported as ok whatever WriteConsoleW returned.
    return WriteStatus::ok;
  }
  while (!text.empty()) {
    // Splits the text into pieces no larger than max_transfer, so each count fits WriteFile.
    const DWORD piece = static_cast<DWORD>(std::min(text.size(), max_transfer));
    DWORD put = 0;
    if (::WriteFile(handle, text.data(), piece, &put, nullptr) == 0 || put == 0) {
      const DWORD cause = ::GetLastError();
      // Both causes mean the reading end of the pipe is gone. write_all returns closed, as EPIPE
      // does on POSIX.
      if (cause == ERROR_BROKEN_PIPE || cause == ERROR_NO_DATA) {
        return WriteStatus::closed;
      }
      why = cause_message(static_cast<int>(cause));
      return WriteStatus::failed;
    }
    text.remove_prefix(put);
  }
  return WriteStatus::ok;
}

namespace {

class HandleInput final : public Input {
 public:
  HandleInput(HANDLE handle, bool owned) : handle_(handle), owned_(owned) {}
  ~HandleInput() override {
    if (owned_) {
      ::CloseHandle(handle_);
    }
  }
  HandleInput(const HandleInput&) = delete;
  HandleInput& operator=(const HandleInput&) = delete;

  // One ReadFile call, capped at max_transfer. The caller loops, and 0 means the end.
  long read(char* buffer, std::size_t size, std::string& why) override {
    DWORD got = 0;
    if (::ReadFile(handle_, buffer, static_cast<DWORD>(std::min(size, max_transfer)), &got,
                   nullptr) == 0) {
      const DWORD cause = ::GetLastError();
      if (cause == ERROR_BROKEN_PIPE) {
        return 0;  // the writing end is closed: the end of the input
      }
      why = cause_message(static_cast<int>(cause));
      return -1;
    }
    return static_cast<long>(got);
  }

 private:
  HANDLE handle_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Input> open_input(const NativeString& path, std::string& why) {
  if (path == L"-") {
    // Standard input is not owned, so it stays open after the reader goes.
    return std::make_unique<HandleInput>(::GetStdHandle(STD_INPUT_HANDLE), false);
  }
  // The share flags let other processes keep writing, renaming or deleting the file while it is
  // read. The sequential-scan flag asks the cache for front-to-back reading.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why = cause_message(static_cast<int>(::GetLastError()));
    return nullptr;
  }
  return std::make_unique<HandleInput>(handle, true);
}

namespace {

class HandleFileAt final : public FileAt {
 public:
  explicit HandleFileAt(HANDLE handle) : handle_(handle) {}
  ~HandleFileAt() override { ::CloseHandle(handle_); }
  HandleFileAt(const HandleFileAt&) = delete;
  HandleFileAt& operator=(const HandleFileAt&) = delete;

  long read_at(std::uint64_t offset, char* buffer, std::size_t size, std::string& why) override {
    OVERLAPPED at{};
    // The 64-bit offset is split into halves. For example, 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (::ReadFile(handle_, buffer, static_cast<DWORD>(std::min(size, max_transfer)), &got, &at) ==
        0) {
      const DWORD cause = ::GetLastError();
      // A read starting at or past the end fails with this cause, which is taken as the end: 0
      // bytes.
      if (cause == ERROR_HANDLE_EOF) {
        return 0;
      }
      why = cause_message(static_cast<int>(cause));
      return -1;
    }
    return static_cast<long>(got);
  }

  // Each write says where: a read at an offset moves a synchronous
  // handle's position.
  bool append(std::string_view bytes, std::string& why) override {
    while (!bytes.empty()) {
      OVERLAPPED at{};
      // end_ starts at 0 and grows by each write. That matches the empty file that
      // create_temporary makes with CREATE_ALWAYS.
      at.Offset = static_cast<DWORD>(end_);
      at.OffsetHigh = static_cast<DWORD>(end_ >> 32);
      const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), max_transfer));
      DWORD put = 0;
      if (::WriteFile(handle_, bytes.data(), piece, &put, &at) == 0 || put == 0) {
        why = cause_message(static_cast<int>(::GetLastError()));
        return false;
      }
      bytes.remove_prefix(put);
      end_ += put;
    }
    return true;
  }

 private:
  HANDLE handle_;
  std::uint64_t end_ = 0;
};

}  // namespace

std::unique_ptr<FileAt> open_file_at(const NativeString& path, std::string& why) {
  // Opened read-only without a sequential hint, since reads here jump to any offset.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why = cause_message(static_cast<int>(::GetLastError()));
    return nullptr;
  }
  return std::make_unique<HandleFileAt>(handle);
}

std::unique_ptr<FileAt> create_temporary(std::string& why) {
  wchar_t folder[MAX_PATH + 1];
  // A length over MAX_PATH means the folder did not fit the buffer.
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  wchar_t name[MAX_PATH];
  // GetTempFileNameW, with 0 as its number, picks a free name with the prefix fcd and creates the
  // empty file itself.
  if (length == 0 || length > MAX_PATH || ::GetTempFileNameW(folder, L"fcd", 0, name) == 0) {
    why = "a temporary file: " + cause_message(static_cast<int>(::GetLastError()));
    return nullptr;
  }
  // Gone when the handle closes, whatever ends the run.
  const HANDLE handle =
      ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why = "a temporary file: " + cause_message(static_cast<int>(::GetLastError()));
    (void)::DeleteFileW(name);
    return nullptr;
  }
  return std::make_unique<HandleFileAt>(handle);
}

bool is_directory(const NativeString& path) {
  // A link to a folder carries the folder attribute, so it counts as one without being followed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<NativeString> default_cache_path() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  // An unset or empty LOCALAPPDATA gives no default.
  if (local == nullptr || local[0] == L'\0') {
    return std::nullopt;
  }
  return NativeString(local) + L"\\filecodes\\codes.sqlite";
}

std::string cause_word(int cause) {
  switch (static_cast<DWORD>(cause)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return "not-found";
    case ERROR_ACCESS_DENIED:
      return "permission";
    // A file held open by another process gets a word of its own, "in-use", which POSIX never
    // gives.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "in-use";
    case ERROR_FILENAME_EXCED_RANGE:
      return "name-too-long";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "loop";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "no-memory";
    default:
      return "read";
  }
}

std::string cause_message(int cause) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER, the system allocates the text and stores its address through the pointer
  // passed in; LocalFree releases it below.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(cause), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = name_bytes(NativeString(text, length));
    // System texts end in CR LF, and sometimes a space. These are trimmed so the text fits inside
    // a line.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr) {
    ::LocalFree(text);
  }
  if (message.empty()) {
    // A cause with no system text is still named, as "system error" followed by its number.
    message = "system error " + std::to_string(static_cast<DWORD>(cause));
  }
  return message;
}

// Windows refuses to open a folder as a file with "access denied": tell the
// two apart by looking at what the name is.
bool denied_as_folder(int cause, const NativeString& path) {
  return static_cast<DWORD>(cause) == ERROR_ACCESS_DENIED && is_directory(path);
}

}  // namespace filecodes
