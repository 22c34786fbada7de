/*
 * Turns command-line operands, a list of paths read during the run, the walks of directories, or
 * the lines of manifests into one slot at a time for hashing. EntryReader splits an input into
 * entries, and a detached thread (Ahead) reads that input ahead of it. PathSource uses the walk in
 * progress first, then the operands, then the list entries. It hashes an operand "-" itself and
 * starts a Walker for a folder when recursive. CheckSource opens the manifests in turn, parses
 * each line into a path and an expected code, and counts bad lines, unreadable manifests and empty
 * ones. Both sources return Step::later, rather than blocking, when may_wait is false and nothing
 * has come.
 */
#include "filecodes/sources.hpp"

#include <filecode/filecode.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "filecodes/manifest.hpp"

namespace filecodes {

namespace {

// No path or manifest line is longer; a longer entry is skipped whole, so
// memory stays bounded whatever the input.
constexpr std::size_t longest_entry = std::size_t{1} << 20;
// Each read from a list, manifest or standard input asks for this much. With at most four pieces
// queued plus the one being read, roughly 320 KiB waits ahead of the reader.
constexpr std::size_t read_size = std::size_t{64} * 1024;

// A name as bytes for messages: unchanged on POSIX, WTF-8 on Windows.
std::string label(const NativeString& name) {
  return name_bytes(name);
}

}  // namespace

// The reading thread and the reader share this; the thread is detached, so
// that a run never waits at its end for a pipe that sends nothing more.
struct EntryReader::Ahead {
  // Owned by the reading thread once the constructor hands it over, and reset there as soon as the
  // input ends or fails.
  std::unique_ptr<Input> input;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  bool ended = false;
  std::string why;  // a read failed
  // Set by ~EntryReader. It lets the thread stop at its next wait instead of filling a queue
  // nobody drains.
  bool abandoned = false;

  // The lambda passes in its own shared_ptr copy, so Ahead outlives the EntryReader for as long as
  // the thread runs.
  static void run(const std::shared_ptr<Ahead>& self) {
    for (;;) {
      std::string piece(read_size, '\0');
      std::string why;
      // The read happens before the lock is taken, so a read that blocks on a pipe never holds up
      // next().
      const long got = self->input->read(piece.data(), piece.size(), why);
      std::unique_lock<std::mutex> lock(self->mutex);
      // A few pieces ahead at most: memory stays bounded however fast the
      // list comes.
      self->changed.wait(lock, [&] { return self->pieces.size() < 4 || self->abandoned; });
      if (self->abandoned) {
        return;
      }
      // A count of 0 means the end, with an empty why. A negative count means failure, and keeps
      // the why that read filled in.
      if (got > 0) {
        piece.resize(static_cast<std::size_t>(got));
        self->pieces.push_back(std::move(piece));
      } else {
        self->ended = true;
        self->why = got < 0 ? why : std::string();
      }
      // Wakes a next() that is waiting for pieces or for the end.
      self->changed.notify_all();
      if (got <= 0) {
        // Closes the file or pipe as soon as it is spent, without waiting for the EntryReader to
        // go.
        self->input.reset();
        return;
      }
    }
  }
};

// The thread starts at once, so reading begins before the first next().
EntryReader::EntryReader(std::unique_ptr<Input> input, char separator,
                         std::function<void()> before_wait)
    : ahead_(std::make_shared<Ahead>()),
      separator_(separator),
      before_wait_(std::move(before_wait)) {
  ahead_->input = std::move(input);
  std::thread([ahead = ahead_] { Ahead::run(ahead); }).detach();
}

// If the thread is blocked in a read, it sees abandoned only when that read returns. The shared
// Ahead is freed by whichever of the two lets go last.
EntryReader::~EntryReader() {
  const std::lock_guard<std::mutex> lock(ahead_->mutex);
  ahead_->abandoned = true;
  ahead_->changed.notify_all();
}

// The search resumes at position_ + searched_, so bytes already scanned are not scanned again.
// Example with '\n': buffer "a\nbc" gives "a" and position_ 2. The next call finds no separator
// and sets searched_ to 2, then gathers more. The prefix is erased, giving "bc" + "d\n" with
// position_ 0, and the search from 2 finds the separator at 3, giving "bcd".
EntryReader::Got EntryReader::next(std::string& entry, bool may_wait) {
  for (;;) {
    const std::size_t end = buffer_.find(separator_, position_ + searched_);
    if (end != std::string::npos) {
      // While skipping, the separator only closes the overlong entry, which is reported as
      // too_long and not copied.
      const bool whole = !skipping_;
      if (whole) {
        entry.assign(buffer_, position_, end - position_);
      }
      position_ = end + 1;
      searched_ = 0;
      skipping_ = false;
      return whole ? Got::entry : Got::too_long;
    }
    // The length limit is checked only when no separator has been found. Past 2^20 unseparated
    // bytes, the buffered part is dropped and the rest of the entry is skipped until its
    // separator.
    searched_ = buffer_.size() - position_;
    if (searched_ > longest_entry) {
      skipping_ = true;
      position_ = buffer_.size();
      searched_ = 0;
    }
    // A read failure wins over any unseparated rest, which is then not returned. The last entry
    // may lack a separator: "x" at the end comes back as an entry, and only an empty rest gives
    // end.
    if (at_end_) {
      if (!why_.empty()) {
        return Got::failed;
      }
      const bool rest = position_ < buffer_.size();
      if (rest && !skipping_) {
        entry.assign(buffer_, position_);
      }
      position_ = buffer_.size();
      searched_ = 0;
      if (skipping_) {
        skipping_ = false;
        return Got::too_long;
      }
      return rest ? Got::entry : Got::end;
    }
    // More input: what has come, or, if nothing has, wait if allowed.
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    // Waits only if nothing is queued and the input has not ended. With may_wait false, that case
    // is later instead.
    if (ahead_->pieces.empty() && !ahead_->ended) {
      if (!may_wait) {
        return Got::later;
      }
      // before_wait_ runs without the lock, so the thread can keep queueing meanwhile.
      lock.unlock();
      if (before_wait_) {
        before_wait_();
      }
      lock.lock();
      ahead_->changed.wait(lock, [&] { return !ahead_->pieces.empty() || ahead_->ended; });
    }
    // Dropping the consumed prefix first keeps the buffer to the unfinished entry plus the new
    // pieces.
    buffer_.erase(0, position_);
    position_ = 0;
    while (!ahead_->pieces.empty()) {
      buffer_.append(ahead_->pieces.front());
      ahead_->pieces.pop_front();
    }
    // The queue has just been drained, so this holds exactly when the thread has reported the end.
    if (ahead_->pieces.empty() && ahead_->ended) {
      at_end_ = true;
      why_ = ahead_->why;
    }
    // Tells a thread waiting for room that the queue is empty again.
    ahead_->changed.notify_all();
  }
}

// Any kind other than FILECODE_SHA1 is hashed as CRC-64. In both implementations shown, open_input
// returns a reader for "-" without failing. On a read error the slot gets the word "read" and the
// system's text, and no code.
void hash_standard_input(int kind, Slot& slot) {
  std::string why;
  const std::unique_ptr<Input> input = open_input(native_literal("-"), why);
  filecode_sha1_state state;
  filecode_sha1_init(&state);
  std::uint64_t crc = 0;
  std::string buffer(read_size, '\0');
  slot.path = native_literal("-");
  for (;;) {
    const long got = input->read(buffer.data(), buffer.size(), why);
    if (got < 0) {
      slot.error = FILECODE_E_READ;
      slot.word = "read";
      slot.message = why;
      return;
    }
    if (got == 0) {
      break;
    }
    if (kind == FILECODE_SHA1) {
      filecode_sha1_update(&state, buffer.data(), static_cast<std::size_t>(got));
    } else {
      crc = filecode_crc64(crc, buffer.data(), static_cast<std::size_t>(got));
    }
    slot.size += static_cast<std::uint64_t>(got);
  }
  if (kind == FILECODE_SHA1) {
    unsigned char digest[FILECODE_SHA1_SIZE];
    filecode_sha1_final(&state, digest);
    filecode_sha1_code(digest, slot.code);
  } else {
    filecode_crc64_code(crc, slot.code);
  }
}

PathSource::PathSource(int kind, bool recursive, bool follow, std::vector<NativeString> operands,
                       std::unique_ptr<EntryReader> list, NativeString list_name, Console& console)
    : kind_(kind),
      recursive_(recursive),
      follow_(follow),
      operands_(std::move(operands)),
      list_(std::move(list)),
      list_name_(std::move(list_name)),
      console_(console) {}

// Order: the walk in progress, then the operands in turn, then the list, then end. Bad list
// entries are reported, set list_failed_ and are skipped, so one bad line never stops the run.
Source::Step PathSource::next(Slot& slot, bool may_wait) {
  for (;;) {
    if (walk_) {
      // A walk entry that could not be opened becomes a record with FILECODE_E_OPEN, not a hash.
      switch (walk_->next(slot.path, slot.word, slot.message)) {
        case Walker::Step::file:
          return Step::hash;
        case Walker::Step::record:
          slot.error = FILECODE_E_OPEN;
          return Step::record;
        case Walker::Step::end:
          walk_.reset();
          break;
      }
    }
    bool from_list = false;
    if (next_operand_ < operands_.size()) {
      slot.path = std::move(operands_[next_operand_++]);
    } else if (list_) {
      const EntryReader::Got got = list_->next(entry_, may_wait);
      if (got == EntryReader::Got::later) {
        return Step::later;
      }
      if (got == EntryReader::Got::end || got == EntryReader::Got::failed) {
        if (got == EntryReader::Got::failed) {
          console_.message(label(list_name_) + ": " + list_->why());
          list_failed_ = true;
        }
        // A failed list is dropped like a finished one; its later entries are not read.
        list_.reset();
        continue;
      }
      if (got == EntryReader::Got::too_long) {
        console_.message(label(list_name_) + ": a path longer than 1 MiB, left out");
        list_failed_ = true;
        continue;
      }
#if defined(_WIN32)
      // Lists written on Windows end lines in CR LF and may start with a
      // byte-order mark; neither can be part of a name there.
      if (!entry_.empty() && entry_.back() == '\r') {
        entry_.pop_back();
      }
      // The mark is removed from every entry, not only the first.
      if (entry_.starts_with("\xEF\xBB\xBF")) {
        entry_.erase(0, 3);
      }
#endif
      if (entry_.empty()) {
        continue;  // a blank line names nothing
      }
      std::optional<NativeString> name = native_name(entry_);
      if (!name) {
        // On POSIX, native_name fails only for a NUL byte, so "not UTF-8" is reached only on
        // Windows.
        console_.message(label(list_name_) + ": an entry that is no name (" +
                         (entry_.find('\0') != std::string::npos ? "a NUL byte" : "not UTF-8") +
                         "), left out");
        list_failed_ = true;
        continue;
      }
      slot.path = std::move(*name);
      from_list = true;
    } else {
      return Step::end;
    }
    // Only an operand "-" means standard input. A list entry "-" names a file called "-".
    if (!from_list && slot.path == native_literal("-")) {
      hash_standard_input(kind_, slot);
      return Step::record;
    }
    // is_directory follows links on POSIX, so an operand or list entry that is a link to a folder
    // is walked too.
    if (recursive_ && is_directory(slot.path)) {
      walk_.emplace(std::move(slot.path), follow_);
      // Clearing leaves the moved-from path empty and defined before the next round.
      slot.path.clear();
      continue;
    }
    return Step::hash;
  }
}

CheckSource::CheckSource(int kind, std::vector<NativeString> manifests,
                         std::function<void()> before_read, Console& console)
    : kind_(kind),
      manifests_(std::move(manifests)),
      before_read_(std::move(before_read)),
      console_(console) {}

// Formats messages as "label:line: what", with line_ as the line just read in the current
// manifest.
void CheckSource::report(std::string_view what) {
  console_.message(manifest_label_ + ":" + std::to_string(line_) + ": " + std::string(what));
}

// An unopenable manifest is reported, counted and passed over. A manifest that ends without one
// usable entry is reported as empty. Entries later rejected for their kind in next() still count
// here, so such a manifest is not called empty.
std::optional<CheckSource::Entry> CheckSource::read_entry(bool may_wait, bool& later) {
  later = false;
  for (;;) {
    if (!reader_) {
      if (next_manifest_ == manifests_.size()) {
        return std::nullopt;
      }
      const NativeString& name = manifests_[next_manifest_++];
      // "-" reads standard input, and messages name it so.
      manifest_label_ = name == native_literal("-") ? "standard input" : label(name);
      std::string why;
      std::unique_ptr<Input> input = open_input(name, why);
      if (!input) {
        console_.message(manifest_label_ + ": " + why);
        ++unreadable_;
        continue;
      }
      reader_ = std::make_unique<EntryReader>(std::move(input), '\n', before_read_);
      line_ = 0;
      entries_here_ = 0;
    }
    const EntryReader::Got got = reader_->next(text_, may_wait);
    if (got == EntryReader::Got::later) {
      later = true;
      return std::nullopt;
    }
    if (got == EntryReader::Got::end || got == EntryReader::Got::failed) {
      if (got == EntryReader::Got::failed) {
        console_.message(manifest_label_ + ": " + reader_->why());
        ++unreadable_;
      } else if (entries_here_ == 0) {
        console_.message(manifest_label_ + ": no properly formatted lines found");
        ++empty_;
      }
      reader_.reset();
      continue;
    }
    // Counted before blank lines are skipped, so the numbers in messages match the file's own
    // lines.
    ++line_;
    if (got == EntryReader::Got::too_long) {
      report("improperly formatted line (longer than 1 MiB)");
      ++malformed_;
      continue;
    }
    const ManifestLine parsed = parse_manifest_line(text_);
    if (parsed.what == ManifestLine::What::blank) {
      continue;
    }
    if (parsed.what == ManifestLine::What::malformed) {
      report(std::string("improperly formatted line (") + parsed.why + ")");
      ++malformed_;
      continue;
    }
    // A name this system cannot spell counts as a malformed line, like a parse failure.
    std::optional<NativeString> path = native_name(parsed.path);
    if (!path) {
      report("improperly formatted line (the name cannot be opened here)");
      ++malformed_;
      continue;
    }
    ++entries_here_;
    return Entry{std::move(*path), parsed.code, parsed.kind};
  }
}

// A kind of 0 means unknown until this runs. It waits for the first usable entry and takes that
// entry's kind. If no manifest yields one, it takes SHA-1, and next() then simply finds the end.
int CheckSource::detect_kind() {
  if (kind_ == 0) {
    bool later = false;
    held_ = read_entry(true, later);
    kind_ = held_ ? held_->kind : FILECODE_SHA1;
  }
  return kind_;
}

Source::Step CheckSource::next(Slot& slot, bool may_wait) {
  for (;;) {
    bool later = false;
    // The held entry from detect_kind comes before any new read. Moving out of an optional leaves
    // it engaged, hence the explicit reset.
    std::optional<Entry> entry = held_ ? std::move(held_) : read_entry(may_wait, later);
    held_.reset();
    if (later) {
      return Step::later;
    }
    if (!entry) {
      return Step::end;
    }
    // Every entry must be of the run's kind. A mismatch is reported against the line just read and
    // counted as malformed.
    if (entry->kind != kind_) {
      report(kind_ == FILECODE_SHA1
                 ? "improperly formatted line (a CRC-64 code where SHA-1 codes are checked)"
                 : "improperly formatted line (a SHA-1 code where CRC-64 codes are checked)");
      ++malformed_;
      continue;
    }
    slot.path = std::move(entry->path);
    slot.expected = std::move(entry->code);
    return Step::hash;
  }
}

}  // namespace filecodes
