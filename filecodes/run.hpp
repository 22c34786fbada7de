// One run of filecodes over its arguments (names' bytes, WTF-8 on Windows,
// without the program name); returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace filecodes {

// What ended the run: its status, or a closed output, which main() turns
// into what a filter killed by a closed pipe does.
struct RunEnd {
  int status = 0;
  bool output_closed = false;
};

RunEnd run(const std::vector<std::string>& args);

}  // namespace filecodes
