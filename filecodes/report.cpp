#include "filecodes/report.hpp"

#include <filecode/filecode.h>

#include "filecodes/error_words.hpp"
#include "filecodes/text.hpp"

namespace filecodes {

namespace {

bool is_missing(const Slot& slot) {
  return slot.word.empty() &&
         error_word(slot.error, slot.cause, slot.path) == std::string_view("not-found");
}

void append_lower_hex(std::string& out, const char* code) {
  for (const char* c = code; *c != '\0'; ++c) {
    out += (*c >= 'A' && *c <= 'F') ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
}

}  // namespace

Report::Report(const Options& options, Output& output, Console& console, Progress* progress)
    : options_(options), output_(output), console_(console), progress_(progress) {}

void Report::all_listed(std::uint64_t count) {
  if (progress_ != nullptr) {
    progress_->all_listed(count);
  }
}

void append_name_field(std::string& out, std::string_view key, std::string_view bytes) {
  out += '"';
  out += key;
  if (valid_utf8(bytes)) {
    out += "\":";
    append_json_string(out, bytes);
  } else {
    out += "_base64\":\"";
    out += base64_encode(bytes);
    out += '"';
  }
}

// "path" for a name in UTF-8, "path_base64" with its bytes for any other.
void Report::append_name(const std::string& bytes) {
  record_ += '{';
  append_name_field(record_, "path", bytes);
}

// The record's last fields: the code and size, or the failure's.
void Report::result_fields(const Slot& slot, bool hashed) {
  if (!hashed) {
    failure_fields(slot);
    return;
  }
  record_ += "\"code\":\"";
  record_ += slot.code;
  record_ += "\",\"size\":";
  append_number(record_, slot.size);
  record_ += slot.cached ? ",\"cached\":true}\n" : "}\n";
}

// In the sum formats a file that could not be hashed is told on standard
// error, as sha1sum tells it: the name, escaped, and why.
void Report::say_failure(const Slot& slot, const std::string& name) {
  std::string escaped;
  append_sum_name(escaped, name);
  console_.message(
      escaped + ": " +
      (slot.word.empty() ? error_message(slot.error, slot.cause, slot.path) : slot.message));
}

void Report::failure_fields(const Slot& slot) {
  record_ += "\"code\":\"\",\"error\":";
  if (slot.word.empty()) {
    append_json_string(record_, error_word(slot.error, slot.cause, slot.path));
    record_ += ",\"message\":";
    const std::string message = error_message(slot.error, slot.cause, slot.path);
    append_json_string(record_, valid_utf8(message) ? message : "?");
  } else {
    append_json_string(record_, slot.word);
    record_ += ",\"message\":";
    append_json_string(record_, valid_utf8(slot.message) ? slot.message : "?");
  }
  record_ += "}\n";
}

bool Report::put_audited(const Slot& slot, std::string_view fields) {
  record_.clear();
  append_name(name_bytes(slot.path));
  record_ += ',';
  record_ += fields;
  result_fields(slot, slot.error == FILECODE_OK && slot.word.empty());
  return output_.add(record_);
}

bool Report::put(const Slot& slot) {
  ++files_;
  if (progress_ != nullptr) {
    progress_->file_done(slot.size, slot.cached);
  }
  const bool hashed = slot.error == FILECODE_OK && slot.word.empty();
  const std::string name = name_bytes(slot.path);
  record_.clear();

  if (!options_.check) {
    if (!hashed) {
      ++failed_;
    }
    if (options_.format == Options::Format::json) {
      append_name(name);
      record_ += ',';
      result_fields(slot, hashed);
      return output_.add(record_);
    }
    // As sha1sum: the code in lower case, two spaces, the name, escaped if
    // it holds a backslash or a line break; failures go to standard error.
    if (!hashed) {
      say_failure(slot, name);
      return output_.flush_if_stale();
    }
    if (sum_name_needs_escape(name)) {
      record_ += '\\';
    }
    append_lower_hex(record_, slot.code);
    record_ += "  ";
    append_sum_name(record_, name);
    record_ += '\n';
    return output_.add(record_);
  }

  // Checking.
  const bool missing = !hashed && options_.ignore_missing && is_missing(slot);
  if (missing) {
    ++missing_;
    return true;
  }
  const bool ok = hashed && slot.expected == slot.code;
  if (!hashed) {
    ++failed_;
  } else if (!ok) {
    ++mismatched_;
  }
  if (options_.status_only || (ok && options_.quiet)) {
    return true;
  }
  if (options_.format == Options::Format::json) {
    append_name(name);
    record_ += ok ? ",\"ok\":true,\"expected\":\"" : ",\"ok\":false,\"expected\":\"";
    record_ += slot.expected;
    record_ += "\",";
    result_fields(slot, hashed);
    return output_.add(record_);
  }
  // As sha1sum -c: "name: OK", "name: FAILED", "name: FAILED open or read".
  if (sum_name_needs_escape(name)) {
    record_ += '\\';
  }
  append_sum_name(record_, name);
  if (!hashed) {
    say_failure(slot, name);
    record_ += ": FAILED open or read\n";
  } else {
    record_ += ok ? ": OK\n" : ": FAILED\n";
  }
  return output_.add(record_);
}

}  // namespace filecodes
