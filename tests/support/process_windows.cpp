// The process runner on Windows: CreateProcessW with pipes for both output
// streams, and a command line quoted so that the child's CommandLineToArgvW
// (or C runtime) gives back exactly the arguments the test passed.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/wide.hpp"

namespace filecode::testing {

namespace {

// Owns one handle; closing twice or closing nothing is harmless.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  void close() {
    if (h_ != nullptr) {
      ::CloseHandle(h_);
      h_ = nullptr;
    }
  }

 private:
  HANDLE h_ = nullptr;
};

struct Pipe {
  Handle read_end;
  Handle write_end;  // inherited by the child
};

Pipe make_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (::CreatePipe(&r, &w, &inheritable, 0) == 0) {
    throw std::runtime_error("CreatePipe failed");
  }
  Pipe pipe{Handle(r), Handle(w)};
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// One argument as the Microsoft C runtime and CommandLineToArgvW read it back:
// backslashes are literal unless they precede a quote, where each counts
// double and an odd one escapes the quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');  // the closing quote must stay a quote
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::wstring arg = utf8_to_wide(argv[i]);
    if (i == 0) {
      // The program name is read up to the next quote, with no escapes at all.
      if (arg.find(L'"') != std::wstring::npos) {
        throw std::invalid_argument("an invocation name cannot hold a quote on Windows");
      }
      line += L'"' + arg + L'"';
    } else {
      line += L' ';
      append_quoted(line, arg);
    }
  }
  return line;
}

void drain(HANDLE pipe, std::string& sink) {
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
    sink.append(chunk, got);
  }
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  if (options.stdout_mode == StdoutMode::broken_pipe) {
    out.read_end.close();
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = options.stdout_mode == StdoutMode::closed ? nullptr : out.write_end.get();
  startup.hStdError = err.write_end.get();

  const std::wstring application = utf8_to_wide(program);
  std::wstring line = command_line(argv);
  const std::wstring directory = utf8_to_wide(options.working_directory);

  PROCESS_INFORMATION info{};
  // No console of its own: the child writes only to the handles given here.
  if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup, &info) == 0) {
    throw std::runtime_error("CreateProcessW failed for " + program + ", error " +
                             std::to_string(::GetLastError()));
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  // Only the child may hold the writing ends now, so the reads below end
  // when it does.
  out.write_end.close();
  err.write_end.close();

  ProcessResult result;
  std::thread err_reader([&] { drain(err.read_end.get(), result.err); });
  std::thread out_reader;
  if (out.read_end.get() != nullptr) {
    out_reader = std::thread([&] { drain(out.read_end.get(), result.out); });
  }

  const DWORD timeout_ms = static_cast<DWORD>(options.timeout_seconds) * 1000;
  if (::WaitForSingleObject(process.get(), timeout_ms) == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  err_reader.join();
  if (out_reader.joinable()) {
    out_reader.join();
  }

  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  if (result.timed_out) {
    result.status = -1;
  } else if (code >= 0xC0000000U) {
    // An exception status (access violation and the like) is the Windows
    // counterpart of a fatal signal.
    result.signal = static_cast<int>(code);
  } else {
    result.status = static_cast<int>(code);
  }
  return result;
}

}  // namespace filecode::testing
