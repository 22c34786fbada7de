#include "main/run.hpp"

#include "file_code/get_code.hpp"
#include "options/options.hpp"

namespace filecode {

namespace {

constexpr std::string_view result_prefix = "{ \"code\":\"";
constexpr std::string_view result_suffix = "\" }\n";

}  // namespace

std::string result_line(std::string_view code) {
  std::string line;
  line.reserve(result_prefix.size() + code.size() + result_suffix.size());
  line += result_prefix;
  line += code;
  line += result_suffix;
  return line;
}

RunOutput run(std::span<const std::string> argv) {
  options::OptionSet options;
  options.add_text("inputfile", "full path of the file to get hashcode");
  options.add_text("hash", "crc64 or sha1");

  const std::string invocation = argv.empty() ? std::string() : argv.front();
  const std::span<const std::string> arguments = argv.empty() ? argv : argv.subspan(1);

  const options::ParseResult parsed = options.parse(arguments);
  switch (parsed.status) {
    case options::ParseStatus::help:
      return {0, {}, options.usage(invocation)};
    case options::ParseStatus::error:
      return {2, {}, parsed.message + "\n" + options.usage(invocation)};
    case options::ParseStatus::ok:
      break;
  }

  const std::string& hash = options.value("hash");
  const std::string& inputfile = options.value("inputfile");
  std::string code;
  if (hash == "crc64") {
    code = getcrc64(inputfile);
  } else if (hash == "sha1") {
    code = getsha1(inputfile);
  }

  return {0, result_line(code), {}};
}

}  // namespace filecode
