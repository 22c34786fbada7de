/*
 * Carries out one invocation. It parses the command line, then chooses a source of files: an
 * audit's, the manifests of a check, or paths with an optional list. run_batch hashes those files
 * into the Audit or the Report, and the counts become the exit status. Progress, the cache and the
 * output are closed in that order before any summary is written. Status 2 means a bad command
 * line, an unreadable list or manifest, a write error or lack of memory; status 1 means failed,
 * mismatched or unverified files.
 */
#include "filecodes/run.hpp"

#include <filecode/filecode.h>

#include <memory>
#include <new>
#include <optional>

#include "filecodes/audit.hpp"
#include "filecodes/batch.hpp"
#include "filecodes/codes_cache.hpp"
#include "filecodes/console.hpp"
#include "filecodes/options.hpp"
#include "filecodes/report.hpp"
#include "filecodes/sources.hpp"

namespace filecodes {

namespace {

// Results held at most to keep the output in order: enough that a large
// file at the head of the window does not idle the other threads for long,
// with every slot's path a short string.
constexpr std::size_t window_size = 8192;

// plural(1, "file", "files") gives "1 file"; plural(3, ...) gives "3 files".
std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

RunEnd run(const std::vector<std::string>& args) {
  CommandLine command_line = parse_command_line(args);
  Console console;
  // A non-negative exit status means help, version or a command-line error. The error text is
  // written before the output text, and nothing is hashed.
  if (command_line.exit_status >= 0) {
    std::string why;
    if (!command_line.err.empty()) {
      (void)write_all(Stream::err, command_line.err, why);
    }
    if (!command_line.out.empty() &&
        write_all(Stream::out, command_line.out, why) == WriteStatus::closed) {
      // Standard output closed while help or version was written: status 0, and main ends the
      // process by SIGPIPE.
      return {0, true};
    }
    return {command_line.exit_status, false};
  }
  const Options& options = command_line.options;

  std::vector<NativeString> operands;
  // The first argument that cannot become a native name ends the run with status 2, before any
  // file is opened.
  for (const std::string& operand : options.operands) {
    std::optional<NativeString> name = native_name(operand);
    if (!name) {
      console.message("an argument that is no name: " + operand);
      return {2, false};
    }
    operands.push_back(std::move(*name));
  }
  std::optional<CodesCache> cache;
  if (options.cache) {
    cache.emplace(*options.cache, options.rehash, console);
    if (options.cache_prune) {
      cache->prune();
      // Pruning alone: no file named, no list, so standard input is no list.
      if (operands.empty() && !options.files_from && !options.audit) {
        cache->close();
        return {0, false};
      }
    }
  }
  // With no operand, no list and no audit, standard input is hashed or checked under the name "-".
  if (operands.empty() && !options.files_from && !options.audit) {
    operands.push_back(native_literal("-"));
  }

  Output output(console);
  // Flushes waiting records before a read that may block, so that results already made do not wait
  // behind slow input. It is handed to both CheckSource and EntryReader.
  const auto before_read = [&output] { (void)output.flush(); };
  std::unique_ptr<Source> source;
  CheckSource* check = nullptr;
  PathSource* paths = nullptr;
  std::unique_ptr<Audit> audit;
  // Kind is 0 when --hash is not given. An audit takes its manifest's kind, a check detects it,
  // and plain hashing falls back to SHA-1.
  int kind = options.kind;
  if (options.audit) {
    audit = std::make_unique<Audit>(options, console);
    if (!audit->load(operands)) {
      return {2, false};
    }
    kind = audit->kind();
    source = audit->source(std::move(operands));
  } else if (options.check) {
    auto manifests = std::make_unique<CheckSource>(kind, std::move(operands), before_read, console);
    kind = manifests->detect_kind();
    check = manifests.get();
    source = std::move(manifests);
  } else {
    if (kind == 0) {
      kind = FILECODE_SHA1;
    }
    std::unique_ptr<EntryReader> list;
    NativeString list_name;
    if (options.files_from) {
      std::optional<NativeString> name = native_name(*options.files_from);
      // Preset because open_input is never called when native_name fails.
      std::string why = "no such name";
      std::unique_ptr<Input> input = name ? open_input(*name, why) : nullptr;
      if (!input) {
        console.message(*options.files_from + ": " + why);
        return {2, false};
      }
      list_name = *name;
      list =
          std::make_unique<EntryReader>(std::move(input), options.null ? '\0' : '\n', before_read);
    }
    auto walk =
        std::make_unique<PathSource>(kind, options.recursive, options.follow, std::move(operands),
                                     std::move(list), std::move(list_name), console);
    paths = walk.get();
    source = std::move(walk);
  }

  const bool show_progress =
      options.progress == Options::ProgressMode::on ||
      (options.progress == Options::ProgressMode::automatic && is_terminal(Stream::err));
  std::optional<Progress> progress;
  if (show_progress) {
    progress.emplace(console);
  }
  Report report(options, output, console, progress ? &*progress : nullptr);
  BatchSettings settings;
  settings.threads = options.threads;
  settings.ordered = !options.unordered;
  settings.window = window_size;
  settings.check_changes = options.check_changes;
  settings.store = cache ? cache->store() : nullptr;
  settings.io = options.io;
  // The audit must be started before run_batch, since it then receives every slot in place of the
  // report.
  if (audit) {
    audit->start(report, output, progress ? &*progress : nullptr);
  }
  const int batch = run_batch(kind, settings, *source, audit ? static_cast<Sink&>(*audit) : report);
  // The audit is finished only after a batch that ended without error.
  if (audit && batch == FILECODE_OK) {
    audit->finish();
  }
  if (progress) {
    progress->stop();
  }
  if (cache) {
    cache->close();
  }
  (void)output.flush();
  // A closed output takes precedence over every summary message: status 1, and main raises
  // SIGPIPE.
  if (output.closed()) {
    return {1, true};
  }
  int status = 0;
  if (output.failed()) {
    console.message("write error: " + output.why());
    status = 2;
  }
  // Lack of memory returns 2 even after a write error, skipping all counts.
  if (batch == FILECODE_E_NOMEM) {
    console.message("out of memory");
    return {2, false};
  }
  if (audit) {
    const int audited = audit->summary();
    // A write error's 2 overrides the audit's own summary status.
    return {status == 0 ? audited : status, false};
  }

  if (!options.check) {
    // Here paths is set, since neither the audit branch nor the check branch ran.
    if (paths->list_failed()) {
      status = 2;
    }
    if (report.failed() > 0) {
      if (options.format == Options::Format::json) {
        console.message(plural(report.failed(), "file", "files") + " of " +
                        std::to_string(report.files()) + " could not be hashed");
      }
      // A 2 from the list or the output is kept; failed files only raise 0 to 1.
      status = status == 0 ? 1 : status;
    }
    return {status, false};
  }

  if (options.status_only) {
    // Only the exit status tells.
  } else if (check->malformed() > 0) {
    console.message("WARNING: " + plural(check->malformed(), "line is", "lines are") +
                    " improperly formatted");
  }
  if (report.failed() > 0 && !options.status_only) {
    console.message("WARNING: " + plural(report.failed(), "listed file", "listed files") +
                    " could not be read");
  }
  if (report.mismatched() > 0 && !options.status_only) {
    console.message(
        "WARNING: " + plural(report.mismatched(), "computed code did", "computed codes did") +
        " NOT match");
  }
  // For example, with --ignore-missing and 3 files that all are missing, files and missing are
  // both 3, so nothing was checked and the status becomes 1.
  const bool nothing_verified =
      options.ignore_missing && report.files() > 0 && report.files() == report.missing();
  if (nothing_verified) {
    console.message("no file was verified");
  }
  // Status 2 outranks every cause of status 1.
  if (check->unreadable_manifests() > 0 || output.failed()) {
    status = 2;
  } else if (check->malformed() > 0 || check->manifests_without_entries() > 0 ||
             report.failed() > 0 || report.mismatched() > 0 || nothing_verified) {
    status = 1;
  }
  return {status, false};
}

}  // namespace filecodes
