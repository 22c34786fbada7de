// The tool's process on Windows: UTF-8 at the edges, UTF-16 towards the system.
//
// Arguments come from the wide command line, so a name in any script arrives
// intact whatever the ANSI code page is (paths go back to UTF-16 when the
// file is opened, in input_file_windows.cpp); the output streams are written
// with WriteFile, so the bytes the front end produced are the bytes that leave
// (no CR inserted before LF). Only a console, which shows characters rather
// than storing bytes, gets UTF-16.
#include <windows.h>

#include <algorithm>

#include "platform/process.hpp"
#include "platform/windows_command_line.hpp"
#include "platform/windows_text.hpp"

namespace filecode::platform {

namespace {

// WriteFile takes a 32-bit count.
constexpr std::size_t max_transfer = 1U << 30;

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
