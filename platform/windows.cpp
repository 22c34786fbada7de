// The platform layer on Windows: UTF-8 at the edges, UTF-16 towards the system.
//
// Arguments come from the wide command line, so a name in any script arrives
// intact whatever the ANSI code page is; paths go back to UTF-16 for
// CreateFileW; the output streams are written with WriteFile, so the bytes the
// front end produced are the bytes that leave (no CR inserted before LF). Only
// a console, which shows characters rather than storing bytes, gets UTF-16.
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/platform.hpp"
#include "platform/windows_command_line.hpp"

namespace filecode::platform {

namespace {

// ReadFile and WriteFile take a 32-bit count.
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

enum class Utf8Errors { refuse, replace };

// UTF-8 to UTF-16. Paths refuse anything that is not well-formed UTF-8: a path
// the system would see with replacement characters must not open a file.
bool utf8_to_wide(std::string_view text, std::wstring& wide, Utf8Errors errors) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  const DWORD flags = errors == Utf8Errors::refuse ? MB_ERR_INVALID_CHARS : 0;
  const int text_size = static_cast<int>(text.size());
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), text_size, nullptr, 0);
  if (wide_size <= 0) {
    return false;
  }
  wide.assign(static_cast<std::size_t>(wide_size), L'\0');
  return ::MultiByteToWideChar(CP_UTF8, flags, text.data(), text_size, wide.data(), wide_size) ==
         wide_size;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

// UTF-16 that may hold unpaired surrogates, as Windows allows in arguments and
// file names. Each unpaired surrogate becomes its own three-byte sequence
// (ED A0..BF xx), which is not valid UTF-8: the argument keeps a distinct,
// faithful spelling in messages, and as a path it fails to open instead of
// naming some other file through a replacement character.
std::string wide_to_utf8_lossless(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = wide[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      const char32_t low = wide[++i];
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string wide_to_utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  if (wide.size() <= static_cast<std::size_t>(INT_MAX / 3)) {
    const int wide_size = static_cast<int>(wide.size());
    // Well-formed text, the usual case, goes through the system converter.
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_size,
                                           nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      std::string text(static_cast<std::size_t>(size), '\0');
      if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_size, text.data(),
                                size, nullptr, nullptr) == size) {
        return text;
      }
    }
  }
  return wide_to_utf8_lossless(wide);
}

void write_all(DWORD which, std::string_view text) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return;  // no such stream: nothing to write to, and nothing to report
  }
  DWORD console_mode = 0;
  if (::GetConsoleMode(handle, &console_mode) != 0) {
    // A console shows characters, not bytes: hand it UTF-16 so the text reads
    // right whatever the console's code page is.
    std::wstring wide;
    if (!utf8_to_wide(text, wide, Utf8Errors::replace)) {
      return;
    }
    DWORD written = 0;
    (void)::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!text.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min(text.size(), max_transfer));
    DWORD put = 0;
    if (::WriteFile(handle, text.data(), piece, &put, nullptr) == 0 || put == 0) {
      return;  // a closed or broken stream: the status stays as it is
    }
    text.remove_prefix(put);
  }
}

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return nullptr;
  }
  std::wstring wide_path;
  if (!utf8_to_wide(path, wide_path, Utf8Errors::refuse)) {
    return nullptr;
  }
  // Others may go on writing, renaming or deleting while the file is read,
  // just as on POSIX; a directory cannot be opened this way and fails here.
  const HANDLE handle = ::CreateFileW(
      wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  return std::make_unique<WindowsInputFile>(handle);
}

void prepare_process() {
  // No message box may ever wait for a click: not for a drive without a
  // medium, not for a crash. Callers read the result line, nobody watches.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> arguments(int /*argc*/, char** /*argv*/) {
  // The C runtime's narrow argv went through the ANSI code page and lost
  // whatever it cannot spell; the wide command line has it all. Splitting it
  // here rather than with CommandLineToArgvW keeps SHELL32, and the DLLs it
  // pulls in, out of every start-up.
  std::vector<std::string> args;
  const LPCWSTR command_line = ::GetCommandLineW();
  if (command_line == nullptr) {
    return args;
  }
  const std::vector<std::wstring> wide_args = split_windows_command_line(command_line);
  args.reserve(wide_args.size());
  for (const std::wstring& wide_arg : wide_args) {
    args.push_back(wide_to_utf8(wide_arg));
  }
  return args;
}

void write_stdout(std::string_view text) {
  write_all(STD_OUTPUT_HANDLE, text);
}
void write_stderr(std::string_view text) {
  write_all(STD_ERROR_HANDLE, text);
}

}  // namespace filecode::platform
