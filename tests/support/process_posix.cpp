/*
 * Runs a program as a child process through fork and execv, with stdin read from /dev/null, and
 * collects its stdout and stderr through pipes until both close or the timeout passes, then reaps
 * it and reports its exit status or terminating signal. The parent polls the pipes' read ends and
 * appends each chunk to the stream it came from. StdoutMode chooses between a captured stdout, a
 * closed descriptor 1, and a pipe whose read end is closed before the fork. read_until_closed
 * reads any descriptor to end of file.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace filecode::testing {

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these pipe descriptors out of the executed program; only the dup2 copies on
  // descriptors 1 and 2 reach it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  return {fds[0], fds[1]};
}

double now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string read_until_closed(int fd) {
  std::string received;
  char chunk[4096];
  // The loop ends when read returns 0 at end of file; EINTR retries, and any other error stops it
  // with what was read so far.
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (got > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  return received;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  const Pipe out = make_pipe();
  const Pipe err = make_pipe();
  // With no reader left, the child's writes to stdout raise SIGPIPE, which the child resets to its
  // default action.
  if (options.stdout_mode == StdoutMode::broken_pipe) {
    ::close(out.read_end);
  }

  // Built before fork so the child allocates nothing; the pointers borrow from argv's strings,
  // which must stay alive until execv.
  std::vector<char*> raw_argv;
  for (const std::string& a : argv) {
    raw_argv.push_back(const_cast<char*>(a.c_str()));
  }
  raw_argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (options.stdout_mode == StdoutMode::closed) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(out.write_end, STDOUT_FILENO);
    }
    ::dup2(err.write_end, STDERR_FILENO);
    // Close-on-exec, so the program gets it only as its standard input.
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, STDIN_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(program.c_str(), raw_argv.data());
    ::_exit(127);
  }

  ::close(out.write_end);
  ::close(err.write_end);

  ProcessResult result;
  std::vector<pollfd> fds;
  if (options.stdout_mode != StdoutMode::broken_pipe) {
    fds.push_back({out.read_end, POLLIN, 0});
  }
  fds.push_back({err.read_end, POLLIN, 0});
  const double deadline = now_seconds() + options.timeout_seconds;

  std::size_t open_streams = fds.size();
  while (open_streams > 0) {
    // Recomputed on every pass so the timeout bounds the whole run: 2.5 s left gives 2500 ms, and
    // under 1 ms rounds to 0, which counts as expired.
    const int remaining_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (remaining_ms <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), remaining_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = ::read(p.fd, chunk, sizeof chunk);
      if (got > 0) {
        (p.fd == out.read_end ? result.out : result.err)
            .append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(p.fd);
        // -1 makes poll skip this entry and keeps the closing loop below from closing it twice.
        p.fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }

  int wstatus = 0;
  // Reaps the child, including after a SIGKILL on timeout; interrupted waits are retried.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A status that is neither an exit nor a signal sets neither field.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace filecode::testing
