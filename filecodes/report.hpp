// What a run prints for each file: a JSON record, or a line as sha1sum
// writes it (checking: as sha1sum -c does), and the counts behind the exit
// status.
#pragma once

#include <cstdint>
#include <string>

#include "filecodes/batch.hpp"
#include "filecodes/console.hpp"
#include "filecodes/options.hpp"

namespace filecodes {

class Report final : public Sink {
 public:
  Report(const Options& options, Output& output, Console& console, Progress* progress);
  bool put(const Slot& slot) override;
  void all_listed(std::uint64_t count) override;

  std::uint64_t files() const { return files_; }
  std::uint64_t failed() const { return failed_; }        // not hashed
  std::uint64_t mismatched() const { return mismatched_; }
  std::uint64_t missing() const { return missing_; }      // left out by --ignore-missing

 private:
  void append_name(const std::string& bytes);
  void result_fields(const Slot& slot, bool hashed);
  void failure_fields(const Slot& slot);
  void say_failure(const Slot& slot, const std::string& name);
  const Options& options_;
  Output& output_;
  Console& console_;
  Progress* progress_;
  std::string record_;
  std::uint64_t files_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t mismatched_ = 0;
  std::uint64_t missing_ = 0;
};

}  // namespace filecodes
