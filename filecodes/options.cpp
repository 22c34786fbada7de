// CLI11 does the parsing: GNU-style short options that bundle (-rj2), long
// ones with = or a separate value, operands anywhere, and -- before operands
// that begin with a dash. The help text is written here, in the manual's
// words, rather than generated.
#include "filecodes/options.hpp"

#include <filecode/filecode.h>

#include <CLI/CLI.hpp>
#include <string_view>

namespace filecodes {

namespace {

constexpr std::string_view usage_text =
    "Usage: filecodes [OPTION]... [FILE]...\n"
    "  or:  filecodes -c [OPTION]... [MANIFEST]...\n"
    "Print the SHA-1 or CRC-64/XZ code of each FILE as a line of JSON, in the\n"
    "order given; with no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "      --hash sha1|crc64    the code (default sha1), as filecode prints it\n"
    "      --files-from LIST    also the paths in LIST, one a line (- for standard\n"
    "                           input), read while files are hashed\n"
    "  -0, --null               paths in LIST end in NUL, not in newline\n"
    "  -r, --recursive          walk directories, entries in byte order of names\n"
    "  -L, --follow             follow symbolic links met in a walk\n"
    "  -j, --threads N          hash on N threads (default 0: one per CPU)\n"
    "      --unordered          print each record as its file ends\n"
    "      --format json|sum    JSON Lines (default), or sha1sum's lines\n"
    "  -c, --check              read codes from the MANIFESTs and check them\n"
    "      --progress           show a status line on standard error\n"
    "      --no-progress        never show it (default: when it is a terminal)\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "With --check (manifests: filecodes' JSON Lines, sha1sum's lines, BSD tags):\n"
    "      --ignore-missing     say nothing of files that do not exist\n"
    "      --quiet              print only the files that fail\n"
    "      --status             print nothing; the exit status tells\n"
    "\n"
    "Exit status: 0 if every file was hashed (and matched), 1 if some file\n"
    "failed or did not match, 2 for a bad command line or an unreadable list or\n"
    "manifest. See filecodes(1).\n";

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  Options& o = result.options;
  CLI::App app;
  app.set_help_flag();
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);

  std::string hash;
  std::string format = "json";
  std::string files_from;
  bool help = false;
  bool version = false;
  bool progress = false;
  bool no_progress = false;
  app.add_option("file", o.operands);
  app.add_option("--hash", hash)->check(CLI::IsMember({"sha1", "crc64"}));
  app.add_option("--files-from", files_from);
  app.add_flag("-0,--null", o.null);
  app.add_flag("-r,--recursive", o.recursive);
  app.add_flag("-L,--follow", o.follow);
  app.add_option("-j,--threads", o.threads);
  app.add_flag("--unordered", o.unordered);
  app.add_option("--format", format)->check(CLI::IsMember({"json", "sum"}));
  app.add_flag("-c,--check", o.check);
  app.add_flag("--quiet", o.quiet);
  app.add_flag("--status", o.status_only);
  app.add_flag("--ignore-missing", o.ignore_missing);
  app.add_flag("--progress", progress);
  app.add_flag("--no-progress", no_progress);
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  for (CLI::Option* option : app.get_options()) {
    option->multi_option_policy(option->get_name() == "file" ? CLI::MultiOptionPolicy::TakeAll
                                                              : CLI::MultiOptionPolicy::TakeLast);
  }

  const auto fail = [&](const std::string& message) {
    result.exit_status = 2;
    result.err = "filecodes: " + message + "\nTry 'filecodes --help' for more information.\n";
    return result;
  };
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return fail(error.what());
  }
  if (help) {
    result.exit_status = 0;
    result.out = usage_text;
    return result;
  }
  if (version) {
    result.exit_status = 0;
    result.out = std::string("filecodes ") + FILECODE_VERSION_STRING + " (libfilecode " +
                 std::to_string(filecode_version() / 10000) + "." +
                 std::to_string(filecode_version() / 100 % 100) + "." +
                 std::to_string(filecode_version() % 100) + "; SHA-1 " +
                 filecode_variant(FILECODE_SHA1) + ", CRC-64 " + filecode_variant(FILECODE_CRC64) +
                 ")\n";
    return result;
  }
  if (!hash.empty()) {
    o.kind = hash == "crc64" ? FILECODE_CRC64 : FILECODE_SHA1;
  }
  if (format == "sum") {
    o.format = Options::Format::sum;
  }
  if (app.count("--files-from") > 0) {
    o.files_from = files_from;
  }
  if (progress && no_progress) {
    return fail("--progress and --no-progress contradict each other");
  }
  o.progress = progress      ? Options::ProgressMode::on
               : no_progress ? Options::ProgressMode::off
                             : Options::ProgressMode::automatic;
  if (!o.check) {
    for (const char* name : {"--quiet", "--status", "--ignore-missing"}) {
      if (app.count(name) > 0) {
        return fail(std::string(name) + " is meaningful only with --check");
      }
    }
  } else {
    for (const char* name : {"--files-from", "--null", "--recursive", "--follow"}) {
      if (app.count(name) > 0) {
        return fail(std::string(name) + " does not go with --check");
      }
    }
  }
  if (o.null && !o.files_from) {
    return fail("--null is meaningful only with --files-from");
  }
  if (o.follow && !o.recursive) {
    return fail("--follow is meaningful only with --recursive");
  }
  if (o.files_from && *o.files_from == "-") {
    for (const std::string& operand : o.operands) {
      if (operand == "-") {
        return fail("standard input cannot be both the list and a file");
      }
    }
  }
  return result;
}

}  // namespace filecodes
