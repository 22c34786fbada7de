// How the Windows program turns its one command line into an argument vector.
// The rules need nothing from the system, so they are built and tested on
// every platform, not only under Windows or Wine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace filecode::platform {

// Splits a command line by the rules of CommandLineToArgvW, so that whatever
// quoting callers write for that function keeps its meaning.
//
// - The program name runs to the next quote if the line starts with one,
//   otherwise to the first space or tab. It has no escapes: a path such as
//   C:\dir\ must come through as it is.
// - Every later argument ends at a space or tab outside quotes. 2n backslashes
//   before a quote give n backslashes, and the quote opens or closes quoting;
//   2n+1 give n backslashes and a literal quote. Backslashes anywhere else
//   are literal.
// - Inside quotes, two quotes in a row give one literal quote and end the
//   quoting (the UCRT, unlike this, stays inside the quotes).
// - "" is an empty argument of its own; an unclosed quote runs to the end.
//
// An empty line gives no arguments, not even a program name: the system
// function would make one up from the module's path.
std::vector<std::wstring> split_windows_command_line(std::wstring_view line);

}  // namespace filecode::platform
