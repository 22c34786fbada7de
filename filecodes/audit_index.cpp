// The index keeps no path: a path's key is hashed, and a hash that matches
// is confirmed by reading the entry's line back, so that a collision of
// hashes costs a read, never a wrong answer. Entries stay in the manifest's
// order (the missing ones are told in it); two arrays of their numbers,
// sorted by hash and by code, are what lookups search.
#include "filecodes/audit_index.hpp"

#include <filecode/filecode.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>

#include "filecodes/manifest.hpp"
#include "filecodes/text.hpp"

namespace filecodes {

namespace {

// As sources.cpp keeps a list's and a manifest's lines: a longer one is
// skipped whole.
constexpr std::size_t longest_line = std::size_t{1} << 20;
// Lines read in order come many a read; one read back alone costs little.
constexpr std::size_t window_size = std::size_t{16} * 1024;
// The chunk that count_lines reads, counts and, for standard input, copies into the temporary
// file.
constexpr std::size_t copy_size = std::size_t{64} * 1024;

// FNV-1a, then a finalizer that spreads every byte over every bit: keys
// that differ in one late byte differ in the high bits the sort looks at.
std::uint64_t key_hash(std::string_view key) {
  // FNV-1a starts from its offset basis; for each byte it xors the byte in, then multiplies by its
  // prime.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : key) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  }
  // Three xor-shift and multiply rounds, so that a change in any byte also reaches the high bits.
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9u;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebu;
  return hash ^ (hash >> 31);
}

// Whether the entry with `key` is among the paths audited: one of them, or
// below one that is walked.
bool within(const std::string& key, const std::vector<std::string>& scope, bool under) {
  // With `under` and scope {"src"}: "src" matches exactly, and "src/a/b" matches because the byte
  // after the root is '/'; "srcx/a" does not match.
  for (const std::string& root : scope) {
    if (key == root) {
      return true;
    }
    // Without `under` only an exact match counts, and a key no longer than the root cannot lie
    // below it.
    if (!under || key.size() <= root.size()) {
      continue;
    }
    // The empty root is what path_key makes of "."; it holds every relative key and never an
    // absolute one.
    if (root.empty()) {
      if (key.front() != '/') {
        return true;  // "." holds every relative path
      }
    } else if (key.starts_with(root) && (root.back() == '/' || key[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The value of one hex digit of either case, or -1, which code_bytes takes as no code.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

// Makes the key under which two spellings of one path compare equal: runs of separators collapse,
// "." parts drop and a leading root stays, so "./a//b/." gives "a/b" and "/x/./y/" gives "/x/y";
// ".." is kept as a part.
std::string path_key(std::string_view path) {
#if defined(_WIN32)
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
#else
  const auto separator = [](char c) { return c == '/'; };
#endif
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && separator(path.front())) {
    key += '/';
#if defined(_WIN32)
    // A leading pair of separators keeps both, so \\server\share becomes "//server/share" and not
    // "/server/share".
    if (path.size() > 1 && separator(path[1])) {
      key += '/';
    }
#endif
  }
  // `root` marks where the parts begin: a separator goes only between two parts, never straight
  // after the root.
  const std::size_t root = key.size();
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && separator(path[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < path.size() && !separator(path[end])) {
      ++end;
    }
    const std::string_view part = path.substr(at, end - at);
    at = end;
    // Empty parts come from repeated or trailing separators.
    if (part.empty() || part == ".") {
      continue;
    }
    if (key.size() > root) {
      key += '/';
    }
    key.append(part);
  }
  return key;
}

// Reads the line that starts at `offset` through a window of the file, so lines taken in order
// mostly come from one read; `next` gets the offset just past the line feed.
LinesAt::Got LinesAt::line_at(std::uint64_t offset, std::string& line, std::uint64_t& next) {
  line.clear();
  bool too_long = false;
  std::uint64_t at = offset;
  for (;;) {
    // Once `at` leaves the window it is refilled starting at `at`, so the position becomes its
    // index 0.
    if (at < start_ || at >= start_ + window_.size()) {
      window_.resize(window_size);
      const long got = file_.read_at(at, window_.data(), window_.size(), why_);
      // On failure or at the end the window is left empty, so the next call reads again.
      window_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      start_ = at;
      if (got < 0) {
        return Got::failed;
      }
      if (got == 0) {
        next = at;
        // Nothing at `offset` itself is the end; past it, what was gathered is the file's last
        // line, which has no line feed.
        if (at == offset) {
          return Got::end;
        }
        return too_long ? Got::too_long : Got::line;  // the last line, with no line feed
      }
    }
    const auto from = static_cast<std::size_t>(at - start_);
    const std::size_t end = window_.find('\n', from);
    const std::size_t stop = end == std::string::npos ? window_.size() : end;
    // Beyond longest_line the bytes are no longer kept, but the scan goes on to the line feed, so
    // `next` still lands on the following line.
    if (!too_long) {
      line.append(window_, from, stop - from);
      if (line.size() > longest_line) {
        too_long = true;
        line.clear();
      }
    }
    // `at` moves to the line feed or to the window's end; with no line feed the loop refills from
    // there.
    at = start_ + stop;
    if (end != std::string::npos) {
      next = at + 1;
      return too_long ? Got::too_long : Got::line;
    }
  }
}

// The lines, counted before any is parsed, so that the entries' arrays are
// had at once at their size: growing them would hold the old and the new
// at the same time. Standard input goes into a temporary file meanwhile.
bool ManifestIndex::count_lines(bool standard_input, std::uint64_t& lines, Console& console) {
  std::string why;
  std::string buffer(copy_size, '\0');
  std::uint64_t newlines = 0;
  // `last` starts as a line feed, so an empty input has zero lines; "a\nb" has one line feed and
  // ends in 'b', so it counts 2.
  char last = '\n';
  std::unique_ptr<Input> input;
  // Standard input can be read only once, so its bytes are appended to a temporary file that the
  // parse and every later lookup read by offset.
  if (standard_input) {
    input = open_input(native_literal("-"), why);
    file_ = create_temporary(why);
  }
  // The loop ends once file_ is gone: the temporary file was not made, or a failed read or append
  // reset it, and `why` is reported.
  for (std::uint64_t offset = 0; file_;) {
    const long got = input ? input->read(buffer.data(), buffer.size(), why)
                           : file_->read_at(offset, buffer.data(), buffer.size(), why);
    if (got < 0 ||
        (got > 0 && input &&
         !file_->append(std::string_view(buffer.data(), static_cast<std::size_t>(got)), why))) {
      file_.reset();
      break;
    }
    if (got == 0) {
      // An upper bound on the entries: blank and malformed lines are counted too.
      lines = newlines + (last == '\n' ? 0 : 1);
      return true;
    }
    const auto size = static_cast<std::size_t>(got);
    newlines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + size, '\n'));
    last = buffer[size - 1];
    offset += size;
  }
  console.message(label_ + ": " + why);
  return false;
}

bool ManifestIndex::load(const NativeString& name, int kind, const std::vector<std::string>* scope,
                         bool under, Console& console) {
  // "-" names standard input, which messages call so.
  const bool standard_input = name == native_literal("-");
  label_ = standard_input ? "standard input" : name_bytes(name);
  std::string why;
  if (!standard_input && !(file_ = open_file_at(name, why))) {
    console.message(label_ + ": " + why);
    return false;
  }
  std::uint64_t lines = 0;
  if (!count_lines(standard_input, lines, console)) {
    return false;
  }
  // A reader of its own for reading entries back later, apart from the parse's `reading` below.
  lines_.emplace(*file_);
  // The kind fixes the bytes each code takes: FILECODE_SHA1_SIZE for SHA-1, or 8 for a CRC-64;
  // codes_ is reserved for one code per counted line.
  const auto set_kind = [&](int value) {
    kind_ = value;
    code_size_ = kind_ == FILECODE_SHA1 ? FILECODE_SHA1_SIZE : sizeof(std::uint64_t);
    codes_.reserve(lines * code_size_);
  };
  entries_.reserve(lines);
  // A kind the caller gives is kept; otherwise the first well-formed entry chooses it, and lines
  // of the other kind are malformed.
  if (kind != 0) {
    set_kind(kind);
  }

  LinesAt reading(*file_);
  std::string text;
  std::uint64_t line = 0;
  for (std::uint64_t offset = 0, next = 0;; offset = next) {
    const LinesAt::Got got = reading.line_at(offset, text, next);
    if (got == LinesAt::Got::end) {
      break;
    }
    if (got == LinesAt::Got::failed) {
      console.message(label_ + ": " + reading.why());
      return false;
    }
    ++line;
    // Line numbers count from 1 and include blank and malformed lines, so a message points at the
    // line in the file.
    const auto malformed = [&](std::string_view why_not) {
      console.message(label_ + ":" + std::to_string(line) + ": improperly formatted line (" +
                      std::string(why_not) + ")");
      ++malformed_;
    };
    if (got == LinesAt::Got::too_long) {
      malformed("longer than 1 MiB");
      continue;
    }
    const ManifestLine parsed = parse_manifest_line(text);
    if (parsed.what == ManifestLine::What::blank) {
      continue;
    }
    if (parsed.what == ManifestLine::What::malformed) {
      malformed(parsed.why);
      continue;
    }
    // A path that cannot become a native name could never be hashed or matched, so it is reported
    // and not kept.
    if (!native_name(parsed.path)) {
      malformed("the name cannot be opened here");
      continue;
    }
    if (kind_ == 0) {
      set_kind(parsed.kind);
    }
    if (parsed.kind != kind_) {
      malformed(kind_ == FILECODE_SHA1 ? "a CRC-64 code where SHA-1 codes are checked"
                                       : "a SHA-1 code where CRC-64 codes are checked");
      continue;
    }
    // The offset shares its field with flag bits, so it must fit in offset_mask, and entry numbers
    // stay below UINT32_MAX.
    if (offset > offset_mask || entries_.size() == UINT32_MAX) {
      console.message(label_ + ": more entries than an audit holds");
      return false;
    }
    const std::string key = path_key(parsed.path);
    // With no operands scope is null and every entry is in scope.
    const bool inside = scope == nullptr || within(key, *scope, under);
    // Only the hash and the offset are kept; the path is read back from its line when needed, and
    // codes_ grows by one code in step.
    entries_.push_back({key_hash(key), offset | (inside ? in_scope : 0)});
    codes_.resize(codes_.size() + code_size_);
    (void)code_bytes(parsed.code.c_str(), &codes_[codes_.size() - code_size_]);
  }
  // A manifest with no entries still gets a kind, SHA-1, so the size of a code is known.
  if (kind_ == 0) {
    set_kind(FILECODE_SHA1);
  }
  if (entries_.empty()) {
    console.message(label_ + ": no properly formatted lines found");
  }
  if (!mark_repeats()) {
    console.message(label_ + ": " + failure_);
    return false;
  }
  // outside_ counts only first entries of a path that lie out of scope; repeats go to repeated_
  // instead.
  for (Place place = 0; place < size(); ++place) {
    outside_ += has(place, repeat) || has(place, in_scope) ? 0U : 1U;
  }
  return true;
}

// Sorts the numbers by hash, and marks each entry whose key an earlier one
// has: the first line with a path is the one that counts.
bool ManifestIndex::mark_repeats() {
  // The entry numbers are sorted by hash, ties by number, so within a run of equal hashes the
  // earlier lines come first.
  by_path_.resize(entries_.size());
  std::iota(by_path_.begin(), by_path_.end(), Place{0});
  std::sort(by_path_.begin(), by_path_.end(), [this](Place a, Place b) {
    return entries_[a].hash != entries_[b].hash ? entries_[a].hash < entries_[b].hash : a < b;
  });
  std::string first;
  std::string other;
  // Each run of equal hashes is settled by reading the lines back; keys that merely share a hash
  // stay separate entries.
  for (std::size_t at = 0; at < by_path_.size();) {
    std::size_t end = at + 1;
    while (end < by_path_.size() && entries_[by_path_[end]].hash == entries_[by_path_[at]].hash) {
      ++end;
    }
    for (std::size_t later = at + 1; later < end; ++later) {
      if (!path(by_path_[later], other)) {
        return false;
      }
      const std::string key = path_key(other);
      for (std::size_t earlier = at; earlier < later; ++earlier) {
        if (has(by_path_[earlier], repeat)) {
          continue;
        }
        if (!path(by_path_[earlier], first)) {
          return false;
        }
        if (path_key(first) == key) {
          set(by_path_[later], repeat);
          ++repeated_;
          break;
        }
      }
    }
    at = end;
  }
  return true;
}

// lower_bound finds the first entry with the key's hash, then each non-repeated candidate is read
// back and compared; a failed read also gives nullopt, with failure_ set.
std::optional<ManifestIndex::Place> ManifestIndex::find(std::string_view key) {
  const std::uint64_t hash = key_hash(key);
  auto at =
      std::lower_bound(by_path_.begin(), by_path_.end(), hash,
                       [this](Place place, std::uint64_t h) { return entries_[place].hash < h; });
  std::string bytes;
  for (; at != by_path_.end() && entries_[*at].hash == hash; ++at) {
    if (has(*at, repeat)) {
      continue;
    }
    if (!path(*at, bytes)) {
      return std::nullopt;
    }
    if (path_key(bytes) == key) {
      return *at;
    }
  }
  return std::nullopt;
}

// An entry comes back only when exactly one non-repeated entry has this code; none, several, or a
// code that does not parse give nullopt.
std::optional<ManifestIndex::Place> ManifestIndex::unique_code(const char* code) {
  unsigned char bytes[FILECODE_SHA1_SIZE];
  if (!code_bytes(code, bytes)) {
    return std::nullopt;
  }
  // Built on the first call and kept; repeats are left out, so a path that a later line names
  // again does not add its code.
  if (by_code_.empty()) {
    // Only a new file asks, so an audit that meets none never pays for it.
    by_code_.reserve(entries_.size() - repeated_);
    for (Place place = 0; place < size(); ++place) {
      if (!has(place, repeat)) {
        by_code_.push_back(place);
      }
    }
    std::sort(by_code_.begin(), by_code_.end(), [this](Place a, Place b) {
      const int order = std::memcmp(code_of(a), code_of(b), code_size_);
      return order != 0 ? order < 0 : a < b;
    });
  }
  const auto below = [this](Place place, const unsigned char* wanted) {
    return std::memcmp(code_of(place), wanted, code_size_) < 0;
  };
  const auto is = [&](auto at) {
    return at != by_code_.end() && std::memcmp(code_of(*at), bytes, code_size_) == 0;
  };
  const auto first = std::lower_bound(by_code_.begin(), by_code_.end(), bytes, below);
  // Unique means the first match exists and the element after it differs: if entries 4 and 9 share
  // the code, `first` is 4 and `first + 1` is 9, so nullopt.
  if (!is(first) || is(first + 1)) {
    return std::nullopt;
  }
  return *first;
}

bool ManifestIndex::path(Place place, std::string& bytes, LinesAt& lines) {
  std::string text;
  std::uint64_t next = 0;
  // The flag bits are masked off, which leaves the line's byte offset.
  const LinesAt::Got got = lines.line_at(entries_[place].place & offset_mask, text, next);
  ManifestLine parsed;
  if (got == LinesAt::Got::line) {
    parsed = parse_manifest_line(text);
  }
  // A line that no longer parses as an entry means the manifest changed after load, unless the
  // read itself failed; failure_ says which.
  if (parsed.what != ManifestLine::What::entry) {
    failure_ =
        got == LinesAt::Got::failed ? lines.why() : "the manifest changed while it was audited";
    return false;
  }
  bytes = std::move(parsed.path);
  return true;
}

// Turns a code's text into its stored bytes: 2 × FILECODE_SHA1_SIZE hex digits of either case, or
// a decimal CRC-64 as 8 bytes, the most significant first.
bool ManifestIndex::code_bytes(const char* code, unsigned char* out) const {
  const std::string_view text(code);
  if (kind_ == FILECODE_SHA1) {
    if (text.size() != std::size_t{2} * FILECODE_SHA1_SIZE) {
      return false;
    }
    for (std::size_t i = 0; i < FILECODE_SHA1_SIZE; ++i) {
      const int high = hex_digit(text[2 * i]);
      const int low = hex_digit(text[2 * i + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
  }
  // from_chars takes no sign, space or trailing byte, and fails above 2^64−1, so
  // "18446744073709551616" is no code.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return false;
  }
  // Stored most significant byte first, so memcmp orders these codes as their numbers.
  for (std::size_t i = 0; i < sizeof value; ++i) {
    out[i] = static_cast<unsigned char>(value >> (8 * (sizeof value - 1 - i)));
  }
  return true;
}

// Lower-case hex comes back in upper case, and a decimal such as "007" comes back as "7".
std::string ManifestIndex::code_text(Place place) const {
  const unsigned char* bytes = code_of(place);
  std::string text;
  if (kind_ == FILECODE_SHA1) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < FILECODE_SHA1_SIZE; ++i) {
      text += hex[bytes[i] >> 4];
      text += hex[bytes[i] & 15];
    }
    return text;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) {
    value = value << 8 | bytes[i];
  }
  append_number(text, value);
  return text;
}

// A code that does not parse for this kind is never the same.
bool ManifestIndex::same_code(Place place, const char* code) const {
  unsigned char bytes[FILECODE_SHA1_SIZE];
  return code_bytes(code, bytes) && std::memcmp(bytes, code_of(place), code_size_) == 0;
}

// The first claim sets `claimed` and returns first; any later one marks the entry contested and
// returns again, so one claimant can be told from several.
ManifestIndex::Claim ManifestIndex::claim(Place place) {
  if (!has(place, claimed)) {
    set(place, claimed);
    return Claim::first;
  }
  set(place, contested);
  return Claim::again;
}

}  // namespace filecodes
