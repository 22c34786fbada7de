// The tool's own logic: the two options, the command line, the choice of code
// and the result line. The file codes themselves come from file_code/.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace filecode {

// The one line a run prints on standard output: the code as a JSON string.
std::string result_line(std::string_view code);

// What one run of the tool writes and returns.
struct RunOutput {
  int status = 0;
  std::string out;  // for standard output, written in one piece
  std::string err;  // for standard error
};

// One whole run over the argument vector (invocation name first, possibly
// absent). Everything observable is in the result; nothing is written here.
RunOutput run(std::span<const std::string> argv);

}  // namespace filecode
