// Runs a program as a child process and captures what it does.
#pragma once

#include <string>
#include <vector>

namespace filecode::testing {

// Where the child's standard output goes.
enum class StdoutMode {
  captured,     // a pipe read by the parent
  closed,       // file descriptor 1 closed before the program starts
  broken_pipe,  // a pipe whose reading end is already closed
};

struct ProcessResult {
  int status = -1;  // exit status, or -1 if the child did not exit normally
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string working_directory;  // empty: the parent's
  StdoutMode stdout_mode = StdoutMode::captured;
  int timeout_seconds = 30;
};

// Runs `program` with exactly `argv` as its argument vector (argv[0] included,
// so tests choose the invocation name).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

#if !defined(_WIN32)
// Reads `fd` until the writing end is closed everywhere (POSIX only).
std::string read_until_closed(int fd);
#endif

}  // namespace filecode::testing
