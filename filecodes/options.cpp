// CLI11 does the parsing: GNU-style short options that bundle (-rj2), long
// ones with = or a separate value, operands anywhere, and -- before operands
// that begin with a dash; and it holds the options to their relations, as
// declared with them: which need another, which exclude one, which values
// a name stands for. The help text is written here, in the manual's words,
// rather than generated.
#include "filecodes/options.hpp"

#include <filecode/filecode.h>

#include <CLI/CLI.hpp>
#include <string_view>
#include <utility>

namespace filecodes {

namespace {

constexpr std::string_view usage_text =
    "Usage: filecodes [OPTION]... [FILE]...\n"
    "  or:  filecodes -c [OPTION]... [MANIFEST]...\n"
    "  or:  filecodes --audit MANIFEST [OPTION]... [PATH]...\n"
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
    "      --io N               read up to N files ahead of them (default 256;\n"
    "                           0: none, for a spinning disk with -j 1)\n"
    "      --unordered          print each record as its file ends\n"
    "      --no-change-check    give the code of a file that changes while it is\n"
    "                           read (a log being written), not a failure\n"
    "      --cache[=FILE]       keep codes in FILE (default in ~/.cache/filecodes)\n"
    "                           and read only the files that changed since\n"
    "      --rehash             with --cache: read every file, and keep it anew\n"
    "      --cache-prune        with --cache: first drop the entries of files that\n"
    "                           are gone; with no FILE and no list, only that\n"
    "      --format json|sum    JSON Lines (default), or sha1sum's lines\n"
    "  -c, --check              read codes from the MANIFESTs and check them\n"
    "      --audit MANIFEST     compare the PATHs (none: MANIFEST's own) with it:\n"
    "                           each file same, changed, new, moved, missing or\n"
    "                           failed, as JSON Lines\n"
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
    "Exit status: 0 if every file was hashed (and matched; audited: was the\n"
    "same), 1 if some file failed or did not match, 2 for a bad command line or\n"
    "an unreadable list or manifest. See filecodes(1).\n";

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  Options& o = result.options;
  CLI::App app;
  app.set_help_flag();
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // CheckedTransformer would also let through the values it maps to ("1"
  // for --hash, "0" for --format): IsMember, run before it (each transform
  // goes in front), takes the names alone.
  const std::vector<std::pair<std::string, int>> kinds{{"sha1", FILECODE_SHA1},
                                                       {"crc64", FILECODE_CRC64}};
  const std::vector<std::pair<std::string, Options::Format>> formats{
      {"json", Options::Format::json}, {"sum", Options::Format::sum}};
  bool help = false;
  bool version = false;
  app.add_option("file", o.operands)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--hash", o.kind)
      ->transform(CLI::CheckedTransformer(kinds))
      ->transform(CLI::IsMember(kinds));
  CLI::Option* files_from = app.add_option("--files-from", o.files_from);
  CLI::Option* null = app.add_flag("-0,--null", o.null)->needs(files_from);
  CLI::Option* recursive = app.add_flag("-r,--recursive", o.recursive);
  CLI::Option* follow = app.add_flag("-L,--follow", o.follow)->needs(recursive);
  app.add_option("-j,--threads", o.threads);
  app.add_option("--io", o.io);
  app.add_flag("--unordered", o.unordered);
  app.add_flag_callback("--no-change-check", [&o] { o.check_changes = false; });
  // A flag, so that its value comes only after "=": "--cache a.bin" keeps
  // a.bin a file to hash. The default stands for "no value given", which no
  // real name spells.
  std::string cache_file;
  CLI::Option* cache = app.add_flag("--cache{\x01}", cache_file);
  app.add_flag("--rehash", o.rehash)->needs(cache);
  app.add_flag("--cache-prune", o.cache_prune)->needs(cache);
  app.add_option("--format", o.format)
      ->transform(CLI::CheckedTransformer(formats))
      ->transform(CLI::IsMember(formats));
  CLI::Option* check = app.add_flag("-c,--check", o.check)
                           ->excludes(files_from)
                           ->excludes(null)
                           ->excludes(recursive)
                           ->excludes(follow);
  app.add_option("--audit", o.audit)->excludes(check)->excludes(files_from);
  app.add_flag("--quiet", o.quiet)->needs(check);
  app.add_flag("--status", o.status_only)->needs(check);
  app.add_flag("--ignore-missing", o.ignore_missing)->needs(check);
  CLI::Option* progress =
      app.add_flag_callback("--progress", [&o] { o.progress = Options::ProgressMode::on; });
  app.add_flag_callback("--no-progress", [&o] { o.progress = Options::ProgressMode::off; })
      ->excludes(progress);
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);

  const auto fail = [&](const std::string& message) {
    result.exit_status = 2;
    result.err = "filecodes: " + message + "\nTry 'filecodes --help' for more information.\n";
    return result;
  };
  // CLI11 finds a clash of options (needs, excludes) after their values but
  // before unknown options. --help and --version win over a clash; an
  // unknown option or a bad value wins over both.
  std::string clash;
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::RequiresError& error) {
    clash = error.what();
  } catch (const CLI::ExcludesError& error) {
    clash = error.what();
  } catch (const CLI::ParseError& error) {
    return fail(error.what());
  }
  if (!clash.empty() && app.remaining_size() > 0) {
    return fail(CLI::ExtrasError(app.get_name(), app.remaining()).what());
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
  if (!clash.empty()) {
    return fail(clash);
  }
  if (cache->count() > 0) {
    o.cache = cache_file == "\x01" ? std::string() : cache_file;
  }
  // Relations of values, not of options.
  if (o.audit && o.format == Options::Format::sum) {
    return fail("--audit writes JSON Lines: --format sum does not go with it");
  }
  for (const std::string& operand : o.operands) {
    if (o.audit && operand == "-") {
      return fail("--audit audits files, not standard input (./- names a file called -)");
    }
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
