// Where a run's paths come from: the operands, a list read as the run goes,
// and the walks of the directories among them; or, when checking, the
// entries of manifests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filecodes/batch.hpp"
#include "filecodes/console.hpp"
#include "filecodes/system.hpp"
#include "filecodes/walk.hpp"

namespace filecodes {

// Entries of a list or manifest, each ending in `separator` (the last one may
// end the input instead). The input is read ahead on a thread of its own, so
// that whether the next entry has come can be known without waiting.
// `before_wait` runs before each wait for input.
class EntryReader {
 public:
  EntryReader(std::unique_ptr<Input> input, char separator, std::function<void()> before_wait);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  enum class Got { entry, too_long, later, end, failed };
  // later: no whole entry has come yet, and `may_wait` is false.
  Got next(std::string& entry, bool may_wait = true);
  const std::string& why() const { return why_; }

 private:
  struct Ahead;
  std::shared_ptr<Ahead> ahead_;
  char separator_;
  std::function<void()> before_wait_;
  std::string buffer_;
  std::size_t position_ = 0;
  std::size_t searched_ = 0;  // bytes after position_ known to hold no separator
  bool skipping_ = false;     // inside an entry too long to keep
  bool at_end_ = false;
  std::string why_;
};

// The code of standard input, into a slot.
void hash_standard_input(int kind, Slot& slot);

class PathSource final : public Source {
 public:
  PathSource(int kind, bool recursive, bool follow, std::vector<NativeString> operands,
             std::unique_ptr<EntryReader> list, NativeString list_name, Console& console);
  Step next(Slot& slot, bool may_wait) override;
  bool list_failed() const { return list_failed_; }

 private:
  int kind_;
  bool recursive_;
  bool follow_;
  std::vector<NativeString> operands_;
  std::size_t next_operand_ = 0;
  std::unique_ptr<EntryReader> list_;
  NativeString list_name_;
  Console& console_;
  std::optional<Walker> walk_;
  bool list_failed_ = false;
  std::string entry_;
};

class CheckSource final : public Source {
 public:
  CheckSource(int kind, std::vector<NativeString> manifests, std::function<void()> before_read,
              Console& console);
  // The kind of the first entry of the first manifest with one (SHA-1 if
  // none has any), read ahead and held for next().
  int detect_kind();
  Step next(Slot& slot, bool may_wait) override;

  std::uint64_t malformed() const { return malformed_; }
  std::uint64_t unreadable_manifests() const { return unreadable_; }
  std::uint64_t manifests_without_entries() const { return empty_; }

 private:
  struct Entry {
    NativeString path;
    std::string code;
    int kind;
  };
  // nullopt at the end, or with `later` set if the next line has not come
  // and `may_wait` is false.
  std::optional<Entry> read_entry(bool may_wait, bool& later);
  void report(std::string_view what);

  int kind_;
  std::vector<NativeString> manifests_;
  std::size_t next_manifest_ = 0;
  std::function<void()> before_read_;
  Console& console_;
  std::unique_ptr<EntryReader> reader_;
  std::string manifest_label_;
  std::uint64_t line_ = 0;
  std::uint64_t entries_here_ = 0;
  std::optional<Entry> held_;
  std::uint64_t malformed_ = 0;
  std::uint64_t unreadable_ = 0;
  std::uint64_t empty_ = 0;
  std::string text_;
};

}  // namespace filecodes
