// What a run prints for each file: a JSON record, or a line as sha1sum
// writes it (checking: as sha1sum -c does), and the counts behind the exit
// status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filecodes/batch.hpp"
#include "filecodes/console.hpp"
#include "filecodes/options.hpp"

namespace filecodes {

// `"key":` and the name as a JSON string if it is UTF-8; else
// `"key_base64":` and its bytes in base64.
void append_name_field(std::string& out, std::string_view key, std::string_view bytes);

class Report final : public Sink {
 public:
  Report(const Options& options, Output& output, Console& console, Progress* progress);
  bool put(const Slot& slot) override;
  void all_listed(std::uint64_t count) override;

  std::uint64_t files() const { return files_; }
  std::uint64_t failed() const { return failed_; }  // not hashed
  std::uint64_t mismatched() const { return mismatched_; }
  std::uint64_t missing() const { return missing_; }  // left out by --ignore-missing

  // A record of a file as an audit tells it: the name, `fields` (each ending
  // in a comma), and the outcome as every record ends; false once the
  // output is gone.
  bool put_audited(const Slot& slot, std::string_view fields);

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
