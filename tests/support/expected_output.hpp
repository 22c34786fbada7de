// What the tool prints, written out here from its documented form and not
// taken from main/: a test that compared the tool's own strings with
// themselves would pass whatever they said.
#pragma once

#include <string>
#include <string_view>

namespace filecode::testing {

inline constexpr std::string_view result_prefix = "{ \"code\":\"";
inline constexpr std::string_view result_suffix = "\" }\n";

// The one line a run that got past the command line prints.
inline std::string result_line(std::string_view code) {
  std::string line(result_prefix);
  line += code;
  line += result_suffix;
  return line;
}

// The usage listing, for the given invocation name.
inline std::string usage_text(std::string_view invocation) {
  std::string text = "Usage of ";
  text += invocation;
  text +=
      ":\n"
      "  -hash string\n"
      "    \tcrc64 or sha1\n"
      "  -inputfile string\n"
      "    \tfull path of the file to get hashcode\n";
  return text;
}

}  // namespace filecode::testing
