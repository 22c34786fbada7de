// The command line of filecodes, read with CLI11.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace filecodes {

struct Options {
  int kind = 0;                       // FILECODE_SHA1 or FILECODE_CRC64; 0 when not given
  std::vector<std::string> operands;  // paths, or manifests with --check
  std::optional<std::string> audit;   // the manifest the paths are audited against
  std::optional<std::string> files_from;
  bool null = false;
  bool recursive = false;
  bool follow = false;
  unsigned threads = 0;
  // --io: files read ahead of the hashing threads; 0 none; the library's
  // default when not given.
  std::optional<std::size_t> io;
  bool unordered = false;
  bool check_changes = true;  // a file that changes while it is read fails
  // --cache: the cache file, "" for the default place; none without it.
  std::optional<std::string> cache;
  bool rehash = false;       // every file read, its entry written anew
  bool cache_prune = false;  // entries of files that are gone dropped first
  enum class Format { json, sum } format = Format::json;
  bool check = false;
  bool quiet = false;
  bool status_only = false;
  bool ignore_missing = false;
  enum class ProgressMode { automatic, on, off } progress = ProgressMode::automatic;
};

struct CommandLine {
  Options options;
  // >= 0: the run ends at once with this status, after `out` (help,
  // version) or `err` (a message and a hint) are written.
  int exit_status = -1;
  std::string out;
  std::string err;
};

// `args` without the program name; each a name's bytes (WTF-8 on Windows).
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace filecodes
