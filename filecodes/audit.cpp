// The records of an audit are written by the report, as every record of a
// file is, with the audit's fields between the name and the outcome; only
// the missing entries, which have no outcome, are written here.
#include "filecodes/audit.hpp"

#include <filecode/filecode.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "filecodes/error_words.hpp"
#include "filecodes/sources.hpp"
#include "filecodes/text.hpp"

namespace filecodes {

namespace {

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A path that names nothing: if the manifest has it, it is missing.
bool not_found(const Slot& slot) {
  return slot.word.empty() && error_word(slot.error, slot.cause, slot.path) == "not-found";
}

// The manifest's own paths, in its order, each path once.
class ManifestPaths final : public Source {
 public:
  explicit ManifestPaths(ManifestIndex& index) : index_(index), lines_(index.reader()) {}
  Step next(Slot& slot, bool /*may_wait*/) override {
    while (next_ < index_.size()) {
      const ManifestIndex::Place place = next_++;
      if (index_.repeats(place)) {
        continue;
      }
      if (!index_.path(place, bytes_, lines_)) {
        return Step::end;  // the summary tells why
      }
      slot.path = native_name(bytes_).value_or(NativeString());  // each was tried when loaded
      return Step::hash;
    }
    return Step::end;
  }

 private:
  ManifestIndex& index_;
  LinesAt lines_;  // its own window: the lookups read well behind it
  ManifestIndex::Place next_ = 0;
  std::string bytes_;
};

// A held file goes into the temporary file as its entry's number (4 bytes),
// its size (8), the length of its code (1, its top bit set where the code
// came from the cache) and of its name (4), then the two, little-endian on
// every CPU.
void append_u64(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i));
  }
}

std::uint64_t read_u64(const std::string& in, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return value;
}

constexpr std::size_t held_head = 4 + 8 + 1 + 4;  // place, size, code's length, name's length
constexpr unsigned held_cached = 0x80;  // in the code's length: codes are at most 40 chars

bool read_exactly(FileAt& file, std::uint64_t offset, std::size_t size, std::string& out,
                  std::string& why) {
  out.resize(size);
  for (std::size_t done = 0; done < size;) {
    const long got = file.read_at(offset + done, out.data() + done, size - done, why);
    if (got <= 0) {
      if (got == 0) {
        why = "a temporary file ended early";
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool Audit::load(const std::vector<NativeString>& operands) {
  const std::optional<NativeString> name = native_name(*options_.audit);
  if (!name) {
    console_.message("an argument that is no name: " + *options_.audit);
    return false;
  }
  std::vector<std::string> scope;
  for (const NativeString& operand : operands) {
    if (!operand.empty()) {
      scope.push_back(path_key(name_bytes(operand)));
    }
  }
  return index_.load(*name, options_.kind, operands.empty() ? nullptr : &scope, options_.recursive,
                     console_);
}

std::unique_ptr<Source> Audit::source(std::vector<NativeString> operands) {
  if (operands.empty()) {
    return std::make_unique<ManifestPaths>(index_);
  }
  return std::make_unique<PathSource>(index_.kind(), options_.recursive, options_.follow,
                                      std::move(operands), nullptr, NativeString(), console_);
}

void Audit::start(Report& report, Output& output, Progress* progress) {
  report_ = &report;
  output_ = &output;
  progress_ = progress;
}

void Audit::all_listed(std::uint64_t count) {
  if (progress_ != nullptr) {
    progress_->all_listed(count);
  }
}

bool Audit::put(const Slot& slot) {
  if (progress_ != nullptr) {
    progress_->file_done(slot.size, slot.cached);
  }
  const std::string key = path_key(name_bytes(slot.path));
  const std::optional<ManifestIndex::Place> place = index_.find(key);
  if (!index_.failure().empty()) {
    return false;
  }
  const bool hashed = slot.error == FILECODE_OK && slot.word.empty();
  if (!hashed) {
    if (place && not_found(slot)) {
      return true;  // missing: told after the walk
    }
    if (!slot.word.empty() && slot.word != "not-a-file") {
      unread_.push_back(key);
    }
    std::string fields = "\"status\":\"failed\",";
    if (place) {
      index_.see(*place);
      fields += "\"was\":\"" + index_.code_text(*place) + "\",";
    }
    ++failed_;
    return report_->put_audited(slot, fields);
  }
  if (place) {
    index_.see(*place);
    if (index_.same_code(*place, slot.code)) {
      ++same_;
      return report_->put_audited(slot, "\"status\":\"same\",");
    }
    ++changed_;
    return report_->put_audited(
        slot, "\"status\":\"changed\",\"was\":\"" + index_.code_text(*place) + "\",");
  }
  // A new path. Its code may be that of an entry that turns out missing:
  // only the end of the walk tells, so such a file is held until then.
  if (slot.size > 0) {
    const std::optional<ManifestIndex::Place> was = index_.unique_code(slot.code);
    if (was && index_.counted(*was) && !index_.seen(*was) &&
        index_.claim(*was) == ManifestIndex::Claim::first) {
      return hold(slot, *was);
    }
  }
  ++new_;
  return report_->put_audited(slot, "\"status\":\"new\",");
}

bool Audit::hold(const Slot& slot, ManifestIndex::Place place) {
  if (!held_ && !(held_ = create_temporary(failure_))) {
    return false;
  }
  const std::string name = name_bytes(slot.path);
  const std::size_t code_size = std::strlen(slot.code);
  record_.clear();
  append_u64(record_, place, 4);
  append_u64(record_, slot.size, 8);
  append_u64(record_, code_size | (slot.cached ? held_cached : 0U), 1);
  append_u64(record_, name.size(), 4);
  record_.append(slot.code, code_size);
  record_ += name;
  if (!held_->append(record_, failure_)) {
    failure_ = "a temporary file: " + failure_;
    return false;
  }
  held_size_ += record_.size();
  return true;
}

// Each held file: moved if its entry is still unmatched and no other new
// file has its code; else new.
bool Audit::put_held() {
  Slot slot;
  std::string head;
  std::string body;
  std::string from;
  for (std::uint64_t at = 0; held_ && at < held_size_;) {
    if (!read_exactly(*held_, at, held_head, head, failure_)) {
      return false;
    }
    const auto place = static_cast<ManifestIndex::Place>(read_u64(head, 0, 4));
    const std::size_t code_byte = read_u64(head, 12, 1);
    const std::size_t code_size = code_byte & ~std::size_t{held_cached};
    const std::size_t name_size = read_u64(head, 13, 4);
    if (!read_exactly(*held_, at + held_head, code_size + name_size, body, failure_)) {
      return false;
    }
    at += held_head + code_size + name_size;
    slot.clear();
    slot.cached = (code_byte & held_cached) != 0;
    slot.size = read_u64(head, 4, 8);
    std::memcpy(slot.code, body.data(), std::min(code_size, sizeof slot.code - 1));
    slot.code[std::min(code_size, sizeof slot.code - 1)] = '\0';
    slot.path = native_name(std::string_view(body).substr(code_size)).value_or(NativeString());
    const bool moved = !index_.seen(place) && index_.claimed_once(place);
    if (moved && !index_.path(place, from)) {
      return false;
    }
    std::string fields;
    if (moved && !below_unread(path_key(from))) {
      index_.see(place);
      ++moved_;
      fields = "\"status\":\"moved\",";
      append_name_field(fields, "from", from);
      fields += ',';
    } else {
      ++new_;
      fields = "\"status\":\"new\",";
    }
    if (!report_->put_audited(slot, fields)) {
      return false;
    }
  }
  return true;
}

bool Audit::below_unread(const std::string& key) const {
  for (std::size_t slash = key.find('/', 1); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    if (std::binary_search(unread_.begin(), unread_.end(), key.substr(0, slash))) {
      return true;
    }
  }
  return false;
}

void Audit::finish() {
  std::sort(unread_.begin(), unread_.end());
  if (!put_held()) {
    return;
  }
  std::string bytes;
  for (ManifestIndex::Place place = 0; place < index_.size(); ++place) {
    if (!index_.counted(place) || index_.seen(place)) {
      continue;
    }
    if (!index_.path(place, bytes)) {
      return;
    }
    if (below_unread(path_key(bytes))) {
      continue;  // behind a folder that could not be read, which has its record
    }
    ++missing_;
    record_.assign(1, '{');
    append_name_field(record_, "path", bytes);
    record_ += ",\"status\":\"missing\",\"was\":\"";
    record_ += index_.code_text(place);
    record_ += "\"}\n";
    if (!output_->add(record_)) {
      return;
    }
  }
}

int Audit::summary() {
  const std::string& label = index_.label();
  const std::string& failure = failure_.empty() ? index_.failure() : failure_;
  if (!failure.empty()) {
    console_.message(label + ": " + failure);
  }
  if (index_.malformed() > 0) {
    console_.message("WARNING: " + plural(index_.malformed(), "line is", "lines are") +
                     " improperly formatted");
  }
  if (index_.repeated() > 0) {
    console_.message(label + ": " + plural(index_.repeated(), "line names", "lines name") +
                     " a path again; the first line with a path is the one audited");
  }
  if (index_.outside() > 0) {
    console_.message(label + ": " + plural(index_.outside(), "entry", "entries") +
                     " outside the paths audited, left out");
  }
  console_.message(label + ": " + std::to_string(same_) + " same, " + std::to_string(changed_) +
                   " changed, " + std::to_string(missing_) + " missing, " + std::to_string(new_) +
                   " new, " + std::to_string(moved_) + " moved, " + std::to_string(failed_) +
                   " failed");
  if (!failure.empty()) {
    return 2;
  }
  const bool all_same = changed_ + missing_ + new_ + moved_ + failed_ == 0;
  return all_same && index_.malformed() == 0 && index_.size() > 0 ? 0 : 1;
}

}  // namespace filecodes
