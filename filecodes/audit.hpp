// filecodes --audit: a tree against a manifest. The files go through the
// run's batch as any run's do, and each outcome is matched with the
// manifest's entry of its path as it comes: same, changed, new or failed.
// What only the end of the walk decides comes after it: a new file whose
// code is one missing entry's, moved; then the entries no file matched,
// missing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filecodes/audit_index.hpp"
#include "filecodes/batch.hpp"
#include "filecodes/console.hpp"
#include "filecodes/options.hpp"
#include "filecodes/report.hpp"

namespace filecodes {

class Audit final : public Sink {
 public:
  Audit(const Options& options, Console& console) : options_(options), console_(console) {}
  // Reads the manifest; false (exit status 2) if it cannot be, said.
  bool load(const std::vector<NativeString>& operands);
  int kind() const { return index_.kind(); }
  // The paths to hash: the operands (walked with -r), or none given, the
  // manifest's own.
  std::unique_ptr<Source> source(std::vector<NativeString> operands);
  void start(Report& report, Output& output, Progress* progress);

  bool put(const Slot& slot) override;
  void all_listed(std::uint64_t count) override;

  // After the batch: the files held back, as moved or new, then the missing
  // entries.
  void finish();
  // The counts on standard error; the exit status.
  int summary();

 private:
  bool hold(const Slot& slot, ManifestIndex::Place place);
  bool put_held();
  bool below_unread(const std::string& key) const;

  const Options& options_;
  Console& console_;
  ManifestIndex index_;
  Report* report_ = nullptr;
  Output* output_ = nullptr;
  Progress* progress_ = nullptr;
  // New files whose code may be a missing entry's, in the order they came,
  // in a temporary file: a whole tree renamed holds every file.
  std::unique_ptr<FileAt> held_;
  std::uint64_t held_size_ = 0;
  // The keys of what a walk could not look into (a folder it may not read):
  // the entries below them are not known to be missing.
  std::vector<std::string> unread_;
  std::string failure_;
  std::uint64_t same_ = 0;
  std::uint64_t changed_ = 0;
  std::uint64_t missing_ = 0;
  std::uint64_t new_ = 0;
  std::uint64_t moved_ = 0;
  std::uint64_t failed_ = 0;
  std::string record_;
};

}  // namespace filecodes
