// The tool's process on POSIX systems: arguments, signals, output streams.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace filecode::platform {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // The stream may be a non-blocking pipe shared with the parent: wait until
    // it takes bytes, as a blocking one would.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
        return;
      }
      continue;
    }
    // A write that takes nothing would be retried forever: give up as on an error.
    if (put <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  if (argv == nullptr || argc <= 0) {
    return args;
  }
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

void write_stdout(std::string_view text) {
  write_all(STDOUT_FILENO, text);
}
void write_stderr(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

}  // namespace filecode::platform
