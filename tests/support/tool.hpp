// How the tests start the real binary. Where the build runs its target's
// programs under an emulator (qemu-user for another CPU), the emulator is the
// program and the tool its guest; the tool still sees exactly the argument
// vector the test gave it, invocation name included.
//
// The test target defines FILECODE_EXE, the tool's path, and where there is an
// emulator FILECODE_LAUNCHER: its command as a ';'-separated list whose last
// item is the emulator's option for the guest's invocation name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace filecode::testing {

struct ToolCommand {
  std::string program;
  std::vector<std::string> argv;
};

inline bool tool_runs_under_emulator() {
#if defined(FILECODE_LAUNCHER)
  return true;
#else
  return false;
#endif
}

// `argv` holds the invocation name first, as the tool will see it.
// How to start `program` (a program of this build) with `argv`: directly, or
// through the emulator the build's programs run under.
inline ToolCommand program_command(const std::string& program,
                                   const std::vector<std::string>& argv) {
#if defined(FILECODE_LAUNCHER)
  ToolCommand command;
  const std::string_view launcher = FILECODE_LAUNCHER;
  for (std::size_t start = 0; start <= launcher.size();) {
    const std::size_t end = std::min(launcher.find(';', start), launcher.size());
    command.argv.emplace_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  command.program = command.argv.front();
  command.argv.push_back(argv.empty() ? std::string() : argv.front());
  command.argv.push_back(program);
  if (!argv.empty()) {
    command.argv.insert(command.argv.end(), argv.begin() + 1, argv.end());
  }
  return command;
#else
  return {program, argv};
#endif
}

inline ToolCommand tool_command(const std::vector<std::string>& argv) {
  return program_command(FILECODE_EXE, argv);
}

inline ProcessResult run_tool(const std::vector<std::string>& argv,
                              const ProcessOptions& options = {}) {
  const ToolCommand command = tool_command(argv);
  return run_process(command.program, command.argv, options);
}

}  // namespace filecode::testing
