// Arbitrary argument vectors through the real parser and front end. Whatever
// the arguments, a run ends in one of three shapes: a result line alone on
// standard output (status 0), the usage listing alone on standard error
// (status 0), or one message and the usage listing (status 2).
//
// Input: the arguments separated by NUL bytes, the invocation name first; the
// empty input is the empty vector. Every '/' becomes '_', so a path can only
// name an entry of the small directory the run works in, and the fuzzer never
// reads a real (possibly endless, possibly blocking) file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/run.hpp"
#include "support/expected_output.hpp"
#include "support/oracles.hpp"

namespace {

using filecode::testing::as_bytes;
using filecode::testing::result_line;
using filecode::testing::usage_text;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_command_line: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The directory every run reads from: "a" holds "abc", "b" is empty, "d" is a
// directory. Removed when the fuzzer exits.
class WorkDirectory {
 public:
  WorkDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-cl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail("cannot create the work directory", pattern);
    }
    path_ = pattern;
    std::ofstream(path_ / "a", std::ios::binary) << "abc";
    std::ofstream(path_ / "b", std::ios::binary);
    std::filesystem::create_directory(path_ / "d");
  }
  ~WorkDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs inside the work directory and returns to where the fuzzer was started,
// so that its corpus and artifact paths keep their meaning.
class InsideDirectory {
 public:
  explicit InsideDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InsideDirectory() { std::filesystem::current_path(previous_); }
  InsideDirectory(const InsideDirectory&) = delete;
  InsideDirectory& operator=(const InsideDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

const WorkDirectory& work_directory() {
  static const WorkDirectory directory;
  return directory;
}

// Every result line a run can print from inside the work directory.
const std::vector<std::string>& possible_result_lines() {
  static const std::vector<std::string> lines = {
      result_line(""),
      result_line(filecode::testing::library_sha1_hex(as_bytes("abc"))),
      result_line(std::to_string(filecode::testing::library_crc64_of(as_bytes("abc")))),
      result_line(filecode::testing::library_sha1_hex(as_bytes(""))),
      result_line(std::to_string(filecode::testing::library_crc64_of(as_bytes("")))),
  };
  return lines;
}

std::vector<std::string> decode(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv;
  if (size == 0) {
    return argv;
  }
  argv.emplace_back();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0') {
      argv.emplace_back();
    } else {
      argv.back() += c == '/' ? '_' : c;
    }
  }
  return argv;
}

std::string describe(const std::vector<std::string>& argv, const filecode::RunOutput& output) {
  std::string text = "argv:";
  for (const std::string& a : argv) {
    text += " [" + a + "]";
  }
  text += "\nstatus " + std::to_string(output.status) + "\nout [" + output.out + "]\nerr [" +
          output.err + "]";
  return text;
}

bool starts_with_option(const std::string& argument, std::string_view name) {
  for (const std::string_view dashes : {"-", "--"}) {
    const std::string prefix = std::string(dashes) + std::string(name);
    if (argument.compare(0, prefix.size(), prefix) == 0 &&
        (argument.size() == prefix.size() || argument[prefix.size()] == '=')) {
      return true;
    }
  }
  return false;
}

// The message names something the command line really holds.
bool message_fits(std::string_view message, const std::vector<std::string>& arguments) {
  constexpr std::string_view bad_syntax = "bad flag syntax: ";
  constexpr std::string_view not_defined = "flag provided but not defined: -";
  constexpr std::string_view needs_argument = "flag needs an argument: -";
  if (message.starts_with(bad_syntax)) {
    const std::string_view argument = message.substr(bad_syntax.size());
    for (const std::string& a : arguments) {
      if (a == argument) {
        return true;
      }
    }
    return false;
  }
  if (message.starts_with(needs_argument)) {
    const std::string_view name = message.substr(needs_argument.size());
    return (name == "hash" || name == "inputfile") && !arguments.empty() &&
           starts_with_option(arguments.back(), name);
  }
  if (message.starts_with(not_defined)) {
    const std::string_view name = message.substr(not_defined.size());
    if (name.empty() || name == "hash" || name == "inputfile" || name == "h" || name == "help") {
      return false;
    }
    for (const std::string& a : arguments) {
      if (starts_with_option(a, name)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)work_directory();
  (void)possible_result_lines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> argv = decode(data, size);
  filecode::RunOutput output;
  {
    const InsideDirectory inside(work_directory().path());
    output = filecode::run(argv);
  }
  const std::string listing = usage_text(argv.empty() ? std::string() : argv.front());

  if (output.status == 2) {
    if (!output.out.empty()) {
      fail("status 2 with standard output", describe(argv, output));
    }
    const std::string tail = "\n" + listing;
    if (output.err.size() <= tail.size() ||
        output.err.compare(output.err.size() - tail.size(), tail.size(), tail) != 0) {
      fail("status 2 without the usage listing after the message", describe(argv, output));
    }
    const std::string_view message =
        std::string_view(output.err).substr(0, output.err.size() - tail.size());
    const std::vector<std::string> arguments(argv.empty() ? argv.end() : argv.begin() + 1,
                                             argv.end());
    if (!message_fits(message, arguments)) {
      fail("status 2 with an unexpected message", describe(argv, output));
    }
    return 0;
  }
  if (output.status != 0) {
    fail("status other than 0 and 2", describe(argv, output));
  }
  if (output.out.empty()) {
    if (output.err != listing) {
      fail("status 0 without a result line and not the usage listing", describe(argv, output));
    }
    return 0;
  }
  if (!output.err.empty()) {
    fail("a result line together with standard error", describe(argv, output));
  }
  for (const std::string& possible : possible_result_lines()) {
    if (output.out == possible) {
      return 0;
    }
  }
  fail("a result line that no file here can produce", describe(argv, output));
}
