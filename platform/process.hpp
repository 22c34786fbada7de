// What the tool needs of the operating system beyond reading its file
// (input_file.hpp): its arguments and the two output streams. One
// implementation per OS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace filecode::platform {

// Process-wide preparation before anything is written: a closed pipe must show
// up as a failed write, not as a fatal signal; output must be byte-exact.
void prepare_process();

// The argument vector as handed over by the system, the invocation name first.
std::vector<std::string> arguments(int argc, char** argv);

// Writes all of `text` with as few system calls as the OS allows (one for any
// line this tool prints), waiting while a non-blocking stream is full.
// Failures are ignored: there is no one left to tell.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace filecode::platform
