// Command-line options in the single-dash style: `-name value`, `-name=value`,
// or the same with two dashes. Parsing stops at the first argument that is not
// an option, or after `--`. Every option holds a text value; the argument bytes
// are taken as they are, with no assumption about their encoding.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filecode::options {

enum class ParseStatus {
  ok,     // every option was understood; values are set
  help,   // -h or -help was given: show the usage listing, status 0
  error,  // malformed or unknown option, or a missing value: message, status 2
};

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  std::string message;  // set for `error`, without a trailing line feed
};

class OptionSet {
 public:
  // Declares a text option with an empty default value.
  void add_text(std::string name, std::string help);

  // Reads the arguments that follow the program name, left to right.
  ParseResult parse(std::span<const std::string> arguments);

  // The value of a declared option (empty if it was never set).
  const std::string& value(std::string_view name) const;

  // "Usage of <invocation>:" followed by two lines per option, in byte order of
  // the option names.
  std::string usage(std::string_view invocation) const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string value;
  };

  Option* find(std::string_view name);

  std::vector<Option> options_;
};

}  // namespace filecode::options
