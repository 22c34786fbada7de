// The program's process on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filecodes/system.hpp"

namespace filecodes {

// POSIX names are already bytes, so the name is its own byte form.
std::string name_bytes(const NativeString& name) {
  return name;
}

// Only NUL cannot appear in a name passed to the C calls. Any other bytes, UTF-8 or not, become a
// name as they stand.
std::optional<NativeString> native_name(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return NativeString(bytes);
}

NativeString native_literal(std::string_view ascii) {
  return NativeString(ascii);
}

void prepare_process() {
  // A closed output pipe must come back as EPIPE from write on whichever
  // thread writes (the library's threads block every signal anyway), so the
  // run can stop in order; main() ends it with SIGPIPE afterwards.
  ::signal(SIGPIPE, SIG_IGN);
}

// isatty returns 1 only for a terminal; a pipe or a file gives 0.
bool is_terminal(Stream stream) {
  return ::isatty(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

// A terminal that reports no size leaves ws_col at 0, which also reads as unknown.
unsigned terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
    return size.ws_col;
  }
  return 0;
}

// Loops over partial writes until all of text is out. Example: writing 10 bytes where write takes
// 6 leaves 4 for the next round. EPIPE comes back here, instead of killing the process, only
// because prepare_process ignores SIGPIPE. A write returning 0 counts as a failure.
WriteStatus write_all(Stream stream, std::string_view text, std::string& why) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put > 0) {
      text.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // A non-blocking stream shared with the parent: wait as a blocking one would.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      (void)::poll(&writable, 1, -1);
      continue;
    }
    // The reader of the pipe is gone. The caller stops the run instead of reporting an error.
    if (put < 0 && errno == EPIPE) {
      return WriteStatus::closed;
    }
    why = put < 0 ? std::strerror(errno) : "nothing written";
    return WriteStatus::failed;
  }
  return WriteStatus::ok;
}

namespace {

// owned_ is false for standard input, so destroying the reader never closes descriptor 0.
class FdInput final : public Input {
 public:
  FdInput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdInput() override {
    if (owned_) {
      ::close(fd_);
    }
  }
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;

  // Returns what read gives, 0 at the end. Interrupts are retried, and a non-blocking descriptor
  // is waited on with poll until it is readable.
  long read(char* buffer, std::size_t size, std::string& why) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) {
        return static_cast<long>(got);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd readable{fd_, POLLIN, 0};
        (void)::poll(&readable, 1, -1);
        continue;
      }
      why = std::strerror(errno);
      return -1;
    }
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Input> open_input(const NativeString& path, std::string& why) {
  if (path == "-") {
    return std::make_unique<FdInput>(STDIN_FILENO, false);
  }
  // O_NOCTTY keeps a terminal device opened here from becoming the controlling terminal. O_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FdInput>(fd, true);
}

namespace {

class FdFileAt final : public FileAt {
 public:
  explicit FdFileAt(int fd) : fd_(fd) {}
  ~FdFileAt() override { ::close(fd_); }
  FdFileAt(const FdFileAt&) = delete;
  FdFileAt& operator=(const FdFileAt&) = delete;

  long read_at(std::uint64_t offset, char* buffer, std::size_t size, std::string& why) override {
    for (;;) {
      // pread needs no shared file position, so reads at different offsets do not disturb each
      // other or the writes.
      const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (got >= 0) {
        return static_cast<long>(got);
      }
      if (errno != EINTR) {
        why = std::strerror(errno);
        return -1;
      }
    }
  }

  // pread leaves the file's position alone, so writes go on at the end.
  bool append(std::string_view bytes, std::string& why) override {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
      } else if (put < 0 && errno == EINTR) {
        continue;
      } else {
        why = put < 0 ? std::strerror(errno) : "nothing written";
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<FileAt> open_file_at(const NativeString& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FdFileAt>(fd);
}

std::unique_ptr<FileAt> create_temporary(std::string& why) {
  const char* folder = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string name = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  name += "/filecodes-XXXXXX";
  // mkostemp replaces the six X's with a unique suffix and creates the file. On failure, the
  // message names the folder by cutting at the last slash: TMPDIR=/var/tmp gives "/var/tmp".
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    why = "a temporary file in " + name.substr(0, name.rfind('/')) + ": " + std::strerror(errno);
    return nullptr;
  }
  // Gone with the last descriptor, whatever ends the run.
  (void)::unlink(name.c_str());
  return std::make_unique<FdFileAt>(fd);
}

bool is_directory(const NativeString& path) {
  struct stat status {};
  // stat follows links. A name that does not exist or cannot be examined gives false.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Examples: XDG_CACHE_HOME=/c gives /c/filecodes/codes.sqlite. With it unset or relative and
// HOME=/home/u, the result is /home/u/.cache/filecodes/codes.sqlite. With neither usable, there is
// none.
std::optional<NativeString> default_cache_path() {
  // XDG's rule: a relative XDG_CACHE_HOME is as good as none.
  const char* home = std::getenv("XDG_CACHE_HOME");
  NativeString base;
  if (home != nullptr && home[0] == '/') {
    base = home;
  } else if ((home = std::getenv("HOME")) != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.cache";
  } else {
    return std::nullopt;
  }
  return base + "/filecodes/codes.sqlite";
}

// ENOTDIR, a part of the path that is no folder, is reported like a missing name. Any cause not
// listed falls back to "read".
std::string cause_word(int cause) {
  switch (cause) {
    case ENOENT:
    case ENOTDIR:
      return "not-found";
    case EACCES:
    case EPERM:
      return "permission";
    case EISDIR:
      return "is-directory";
    case ELOOP:
      return "loop";
    case ENAMETOOLONG:
      return "name-too-long";
    case ENOMEM:
      return "no-memory";
    default:
      return "read";
  }
}

std::string cause_message(int cause) {
  return std::strerror(cause);
}

// POSIX reports a folder opened as a file with EISDIR, which cause_word already names, so this is
// always false.
bool denied_as_folder(int /*cause*/, const NativeString& /*path*/) {
  return false;
}

}  // namespace filecodes
