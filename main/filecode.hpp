// The tool's own logic: the two options, the command line, the choice of code,
// the result line, and the two file-code routines.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace filecode {

// The SHA-1 of the file's bytes as 40 upper-case hex digits, or "" if the file
// cannot be opened or read, or anything else goes wrong. Never throws.
std::string getsha1(const std::string& path);

// The CRC-64/XZ of the file's bytes as an unsigned decimal, or "" on any failure.
// Never throws.
std::string getcrc64(const std::string& path);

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
