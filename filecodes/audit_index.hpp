// A manifest as an audit holds it: per entry the hash of its path's key, its
// code in binary, its line's offset in the manifest and a few bits, so that
// a manifest of millions of entries costs tens of bytes an entry; the paths
// stay in the manifest and are read back from it where they are needed (to
// confirm a match, and for the records of missing and moved files).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filecodes/console.hpp"
#include "filecodes/system.hpp"

namespace filecodes {

// What two spellings of one path share: separators collapsed ('/', on
// Windows '\' too, written '/'), "." components dropped, a leading separator
// kept (two on Windows, for a share). ".." stays: a link may stand before it.
std::string path_key(std::string_view path);

// The lines of a file read at any offset, through a window of it, so that
// lines read in the order they stand cost one read for many.
class LinesAt {
 public:
  explicit LinesAt(FileAt& file) : file_(file) {}
  enum class Got { line, too_long, end, failed };
  // The line at `offset` without its line feed, and the offset after it.
  Got line_at(std::uint64_t offset, std::string& line, std::uint64_t& next);
  const std::string& why() const { return why_; }

 private:
  FileAt& file_;
  std::string window_;
  std::uint64_t start_ = 0;  // the window's offset in the file
  std::string why_;
};

class ManifestIndex {
 public:
  using Place = std::uint32_t;  // an entry's number, in the manifest's order

  // Reads the manifest (standard input for "-", copied into a temporary
  // file first, since its lines are read again). `kind` 0 takes the kind of
  // the first entry; `scope` holds the keys of the paths audited (entries
  // elsewhere are outside the audit), `under` whether entries below them
  // are in it (a walk); no scope at all: every entry is. Lines that are not
  // entries are reported as -c reports them. False if the manifest cannot
  // be read, said on the console.
  bool load(const NativeString& name, int kind, const std::vector<std::string>* scope, bool under,
            Console& console);

  int kind() const { return kind_; }
  const std::string& label() const { return label_; }
  Place size() const { return static_cast<Place>(entries_.size()); }
  std::uint64_t malformed() const { return malformed_; }
  std::uint64_t repeated() const { return repeated_; }
  std::uint64_t outside() const { return outside_; }
  // A failure to read the manifest again after it was loaded; empty if none.
  const std::string& failure() const { return failure_; }

  // The entry whose key is `key` (the first of the manifest's lines with it).
  std::optional<Place> find(std::string_view key);
  // The entry with `code` (the library's text of it) if no other has it.
  std::optional<Place> unique_code(const char* code);
  // The entry's path as the manifest spells it; false (failure() set) if it
  // cannot be read back. `lines` reads the manifest: each reader in order
  // keeps its own.
  bool path(Place place, std::string& bytes, LinesAt& lines);
  bool path(Place place, std::string& bytes) { return path(place, bytes, *lines_); }
  LinesAt reader() { return LinesAt(*file_); }
  // The code as the library writes it.
  std::string code_text(Place place) const;
  bool same_code(Place place, const char* code) const;

  bool counted(Place place) const { return !has(place, repeat) && has(place, in_scope); }
  bool repeats(Place place) const { return has(place, repeat); }
  bool seen(Place place) const { return has(place, seen_bit); }
  void see(Place place) { set(place, seen_bit); }
  // A new file with the entry's code claims it as the file it was; a move
  // needs the only claim.
  enum class Claim { first, again };
  Claim claim(Place place);
  bool claimed_once(Place place) const { return has(place, claimed) && !has(place, contested); }

 private:
  // Each entry in 16 bytes, and its code in 20 (SHA-1) or 8 (CRC-64) more.
  struct Entry {
    std::uint64_t hash;   // of the path's key
    std::uint64_t place;  // the line's offset, and the flags above it
  };
  static constexpr int flag_shift = 56;
  static constexpr std::uint64_t in_scope = std::uint64_t{1} << 56;
  static constexpr std::uint64_t repeat = std::uint64_t{1} << 57;
  static constexpr std::uint64_t seen_bit = std::uint64_t{1} << 58;
  static constexpr std::uint64_t claimed = std::uint64_t{1} << 59;
  static constexpr std::uint64_t contested = std::uint64_t{1} << 60;
  static constexpr std::uint64_t offset_mask = (std::uint64_t{1} << flag_shift) - 1;

  bool has(Place place, std::uint64_t flag) const { return (entries_[place].place & flag) != 0; }
  void set(Place place, std::uint64_t flag) { entries_[place].place |= flag; }
  bool code_bytes(const char* code, unsigned char* out) const;
  const unsigned char* code_of(Place place) const { return &codes_[place * code_size_]; }
  bool count_lines(bool standard_input, std::uint64_t& lines, Console& console);
  bool mark_repeats();

  std::unique_ptr<FileAt> file_;
  std::optional<LinesAt> lines_;  // the reader of lookups and the last pass
  std::string label_;
  int kind_ = 0;
  std::size_t code_size_ = 0;
  std::vector<Entry> entries_;
  std::vector<unsigned char> codes_;
  std::vector<Place> by_path_;  // sorted by the keys' hashes
  std::vector<Place> by_code_;  // sorted by code, made when first asked
  std::uint64_t malformed_ = 0;
  std::uint64_t repeated_ = 0;
  std::uint64_t outside_ = 0;
  std::string failure_;
};

}  // namespace filecodes
