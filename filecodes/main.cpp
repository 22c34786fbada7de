// Entry point: the arguments as names' bytes (UTF-16 turned to WTF-8 on
// Windows, so that any name survives), one run, its status.
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "filecodes/run.hpp"
#include "filecodes/system.hpp"

#if defined(_WIN32)
#include "filecodes/text.hpp"
#else
#include <signal.h>
#endif

namespace {

int finish(const std::vector<std::string>& args) {
  filecodes::RunEnd end;
  try {
    end = filecodes::run(args);
  } catch (const std::bad_alloc&) {
    std::string why;
    (void)filecodes::write_all(filecodes::Stream::err, "filecodes: out of memory\n", why);
    return 2;
  }
#if !defined(_WIN32)
  if (end.output_closed) {
    // As any filter whose reader went away: ended by SIGPIPE, quietly.
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
#endif
  return end.status;
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  filecodes::prepare_process();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg = argv[i];
    args.push_back(filecodes::wtf8_from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  return finish(args);
}
#else
int main(int argc, char** argv) {
  filecodes::prepare_process();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return finish(args);
}
#endif
