// The real binary run as a process: every byte on both streams and the status.
#include <gtest/gtest.h>

#include <optional>

#include "support/expected_output.hpp"
#include "support/held_files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool.hpp"

namespace filecode {
namespace {

using testing::HeldForWriting;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::StdoutMode;
using testing::TempDir;
using testing::Tripwire;

#if defined(_WIN32)
constexpr bool byte_string_names = false;  // a Windows file name is UTF-16
#else
constexpr bool byte_string_names = true;
#endif

// "résumé-日本.txt": a name outside any single-byte code page.
const std::string non_ascii_name = "r\xC3\xA9sum\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt";

const std::string usage = testing::usage_text("filecode");

std::string line(const std::string& code) {
  return testing::result_line(code);
}

const std::string empty_line = line("");
const std::string abc_sha1 = line("A9993E364706816ABA3E25717850C26C9CD0D89D");
const std::string digits_sha1 = line("F7C3BC1D808E04732ADF679965CCC34CA7AE3441");
const std::string digits_crc = line("11051210869376104954");
const std::string empty_sha1 = line("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

struct Case {
  const char* what;
  std::vector<std::string> args;  // after the invocation name
  int status;
  std::string out;
  std::string err;
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_file("abc.txt", "abc");
    dir_.write_file("digits.txt", "123456789");
    dir_.write_file("empty.txt", "");
    dir_.write_file("a=b=c.txt", "123456789");
    dir_.write_file("-dash.txt", "abc");
    dir_.write_file(non_ascii_name, "abc");
    dir_.write_file("with space.txt", "123456789");
    dir_.write_file("\xEF\xBF\xBD.txt", "abc");  // U+FFFD, the usual stand-in for a bad unit
    if (byte_string_names) {
      dir_.write_file("\xff\xfe.bin", "abc");  // not valid UTF-8: bytes pass through
    }
    std::filesystem::create_directory(dir_.path() / "subdir");
    never_opened_.emplace(dir_.path().string());
  }

  // Waits forever once opened, so a case that lists it as the input and still
  // finishes proves the file was never opened.
  const std::string& never_opened() const { return never_opened_->path(); }

  ProcessResult run(std::vector<std::string> args, const std::string& invocation = "filecode",
                    StdoutMode mode = StdoutMode::captured) const {
    args.insert(args.begin(), invocation);
    ProcessOptions options;
    options.working_directory = dir_.path().string();
    options.stdout_mode = mode;
    options.timeout_seconds = 20;
    return testing::run_tool(args, options);
  }

  void check(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      const ProcessResult r = run(c.args);
      EXPECT_FALSE(r.timed_out) << c.what;
      EXPECT_EQ(r.status, c.status) << c.what;
      EXPECT_EQ(r.out, c.out) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
    }
  }

  TempDir dir_;
  std::optional<Tripwire> never_opened_;
};

TEST_F(CommandLine, CodesAndSelection) {
  check({
      {"no arguments", {}, 0, empty_line, ""},
      {"sha1", {"-hash", "sha1", "-inputfile", "abc.txt"}, 0, abc_sha1, ""},
      {"crc64, two dashes and =", {"--hash=crc64", "--inputfile=digits.txt"}, 0, digits_crc, ""},
      {"options in any order", {"-inputfile", "digits.txt", "-hash", "sha1"}, 0, digits_sha1, ""},
      {"empty file", {"-hash", "sha1", "-inputfile", "empty.txt"}, 0, empty_sha1, ""},
      {"empty file crc", {"-hash", "crc64", "-inputfile", "empty.txt"}, 0, line("0"), ""},
      {"last repeat wins",
       {"-hash", "crc64", "-hash", "sha1", "-inputfile", "abc.txt"},
       0,
       abc_sha1,
       ""},
      {"upper case name opens nothing",
       {"-hash", "SHA1", "-inputfile", never_opened()},
       0,
       empty_line,
       ""},
      {"hyphenated name", {"-hash", "crc-64", "-inputfile", never_opened()}, 0, empty_line, ""},
      {"trailing space", {"-hash", "sha1 ", "-inputfile", never_opened()}, 0, empty_line, ""},
      {"empty value with =", {"-hash=", "-inputfile", never_opened()}, 0, empty_line, ""},
      {"no hash at all", {"-inputfile", never_opened()}, 0, empty_line, ""},
      {"no inputfile", {"-hash", "sha1"}, 0, empty_line, ""},
      {"missing file", {"-hash", "crc64", "-inputfile", "absent"}, 0, empty_line, ""},
      {"directory", {"-hash", "sha1", "-inputfile", "subdir"}, 0, empty_line, ""},
      {"empty path", {"-hash", "sha1", "-inputfile="}, 0, empty_line, ""},
      // Lost on the way, the empty argument would leave -inputfile without a
      // value: status 2 instead.
      {"empty path as its own argument", {"-hash", "sha1", "-inputfile", ""}, 0, empty_line, ""},
      {"non-ASCII name", {"-hash", "sha1", "-inputfile", non_ascii_name}, 0, abc_sha1, ""},
      {"space in the name", {"-hash", "sha1", "-inputfile", "with space.txt"}, 0, digits_sha1, ""},
      // An unpaired surrogate on Windows, bytes that are not UTF-8 elsewhere:
      // no file has that name, and it must not find the U+FFFD one instead.
      {"not UTF-8", {"-hash", "sha1", "-inputfile", "\xED\xA0\x80.txt"}, 0, empty_line, ""},
  });
  if (byte_string_names) {
    check({
        {"raw bytes in path", {"-hash", "sha1", "-inputfile", "\xff\xfe.bin"}, 0, abc_sha1, ""},
    });
  }
}

TEST_F(CommandLine, PathLongerThanTheOldWindowsLimit) {
  // 260 characters was the limit of the old Windows path functions; the tool
  // must not keep a buffer of that size anywhere on the way to the file.
  std::filesystem::path deep = dir_.path();
  for (int level = 0; level < 6; ++level) {
    deep /= std::string(60, static_cast<char>('a' + level));
  }
  std::error_code error;
  std::filesystem::create_directories(deep, error);
  if (error) {
    GTEST_SKIP() << "this system cannot create a path that long: " << error.message();
  }
  const std::string relative = (deep / "digits.txt").lexically_relative(dir_.path()).string();
  const std::string path = dir_.write_file(relative, "123456789");
  ASSERT_GT(path.size(), 400U);
  check({
      {"long absolute path", {"-hash", "crc64", "-inputfile", path}, 0, digits_crc, ""},
      {"long relative path", {"-hash", "sha1", "-inputfile", relative}, 0, digits_sha1, ""},
  });
}

TEST_F(CommandLine, NoCarriageReturnInEitherStream) {
  // Text-mode streams on Windows would turn each LF into CR LF.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-hash", "crc64", "-inputfile", "digits.txt"}, {"-help"}, {"-bogus"}}) {
    const ProcessResult r = run(args);
    EXPECT_NE(r.out.size() + r.err.size(), 0U) << args.front();
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << args.front();
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << args.front();
  }
}

TEST_F(CommandLine, FileHeldOpenForWritingIsRead) {
  // Another program still writing its log: on Windows it lets others read but
  // holds write access, so the tool's open must leave writing to others.
  const std::string path = (dir_.path() / "held.log").string();
  const HeldForWriting writer(path, "123456789");
  check({
      {"held for writing, sha1", {"-hash", "sha1", "-inputfile", "held.log"}, 0, digits_sha1, ""},
      {"held for writing, crc64", {"-hash", "crc64", "-inputfile", path}, 0, digits_crc, ""},
  });
}

TEST_F(CommandLine, WhereParsingStops) {
  check({
      {"plain argument first",
       {"abc.txt", "-hash", "sha1", "-inputfile", "abc.txt"},
       0,
       empty_line,
       ""},
      {"lone dash", {"-hash", "sha1", "-", "-inputfile", "abc.txt"}, 0, empty_line, ""},
      {"empty argument", {"-hash", "sha1", "", "-inputfile", "abc.txt"}, 0, empty_line, ""},
      {"after --",
       {"-hash", "sha1", "-inputfile", "abc.txt", "--", "-hash", "crc64"},
       0,
       abc_sha1,
       ""},
      {"-- ignores even bad options", {"--", "---x"}, 0, empty_line, ""},
      {"value keeps every = after the first",
       {"-hash=sha1", "-inputfile=a=b=c.txt"},
       0,
       digits_sha1,
       ""},
      {"value may start with a dash",
       {"-inputfile", "-dash.txt", "-hash", "sha1"},
       0,
       abc_sha1,
       ""},
      {"option name taken as the path", {"-inputfile", "-hash", "sha1"}, 0, empty_line, ""},
  });
}

TEST_F(CommandLine, HelpAndErrors) {
  const std::string u = usage;
  check({
      {"--help", {"--help"}, 0, "", u},
      {"-h", {"-h"}, 0, "", u},
      {"-help with =", {"-help=yes"}, 0, "", u},
      {"help after options", {"-hash", "sha1", "-h", "-bogus"}, 0, "", u},
      {"missing value",
       {"-inputfile", "abc.txt", "-hash"},
       2,
       "",
       "flag needs an argument: -hash\n" + u},
      {"undefined, two dashes and =",
       {"--nope=1"},
       2,
       "",
       "flag provided but not defined: -nope\n" + u},
      {"names are case-sensitive",
       {"-Hash", "sha1"},
       2,
       "",
       "flag provided but not defined: -Hash\n" + u},
      {"undefined, not UTF-8",
       {"-\xED\xA0\x80"},
       2,
       "",
       "flag provided but not defined: -\xED\xA0\x80\n" + u},
      // Each argument arrives as one, whatever quoting the system needs.
      {"undefined, blanks, quotes and backslashes",
       {"-a b\t\"c\\\\\"d\\"},
       2,
       "",
       "flag provided but not defined: -a b\t\"c\\\\\"d\\\n" + u},
      {"undefined, backslashes before a quote",
       {"-a\\\\\"b\\\\\\\"c"},
       2,
       "",
       "flag provided but not defined: -a\\\\\"b\\\\\\\"c\n" + u},
      {"undefined, quoted words inside",
       {"-say \"hi there\""},
       2,
       "",
       "flag provided but not defined: -say \"hi there\"\n" + u},
      {"undefined, blank and trailing backslashes",
       {"-dir x\\\\"},
       2,
       "",
       "flag provided but not defined: -dir x\\\\\n" + u},
      {"undefined, non-ASCII",
       {"-" + non_ascii_name},
       2,
       "",
       "flag provided but not defined: -" + non_ascii_name + "\n" + u},
      {"three dashes", {"---hash", "sha1"}, 2, "", "bad flag syntax: ---hash\n" + u},
      {"dash and =", {"-=sha1"}, 2, "", "bad flag syntax: -=sha1\n" + u},
      {"two dashes and =", {"--=x"}, 2, "", "bad flag syntax: --=x\n" + u},
      {"first error wins",
       {"-bogus", "---hash"},
       2,
       "",
       "flag provided but not defined: -bogus\n" + u},
  });
}

TEST_F(CommandLine, UndefinedRawByteNameIsEchoed) {
  if (!byte_string_names) {
    GTEST_SKIP() << "an argument is UTF-16 on Windows";
  }
  check({{"undefined with raw bytes",
          {"-\xff"},
          2,
          "",
          "flag provided but not defined: -\xff\n" + usage}});
}

TEST_F(CommandLine, UsageNamesTheInvocationAsGiven) {
  for (const std::string invocation : {"/opt/tools/filecode", "./fc", ""}) {
    const ProcessResult r = run({"-x"}, invocation);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "flag provided but not defined: -x\n");
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1, 10 + invocation.size()),
              "Usage of " + invocation + ":");
  }
}

TEST_F(CommandLine, UnwritableStandardOutputLeavesStatusZero) {
  for (const StdoutMode mode : {StdoutMode::closed, StdoutMode::broken_pipe}) {
    const ProcessResult r = run({"-hash", "sha1", "-inputfile", "abc.txt"}, "filecode", mode);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace filecode
