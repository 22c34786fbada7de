// The files of a run through the library's streamed batch, each outcome
// handed on in the order the paths came (or as files end, unordered). The
// library keeps the order, and never has more than `window` paths out, so
// the run's slots are a ring of that size.
#pragma once

#include <filecode/filecode.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "filecodes/system.hpp"

namespace filecodes {

// One path of the run and, once it is done, its outcome.
struct Slot {
  NativeString path;
  std::string expected;  // when checking: the code the manifest gives
  int error = FILECODE_OK;
  int cause = 0;
  std::uint64_t size = 0;
  char code[FILECODE_CODE_SIZE] = {};
  // A failure found without the library (a FIFO met in a walk, a folder that
  // cannot be read): its word and message; empty otherwise.
  std::string word;
  std::string message;
  bool done = false;    // the outcome came with the path: a record
  bool cached = false;  // the code is the cache's: nothing of the file was read

  void clear() {
    path.clear();
    expected.clear();
    error = FILECODE_OK;
    cause = 0;
    size = 0;
    code[0] = '\0';
    word.clear();
    message.clear();
    done = false;
    cached = false;
  }
};

class Source {
 public:
  virtual ~Source() = default;
  enum class Step { hash, record, later, end };
  // Fills a cleared slot: hash, a path (and what is expected of it) for the
  // library; record, an outcome already known. `may_wait` is false while
  // files are in the library: a source whose next path has not come yet (a
  // list from a slow pipe) then says later rather than wait, so that the
  // results of those files are handed on meanwhile.
  virtual Step next(Slot& slot, bool may_wait) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // One outcome; false stops the run (the output is gone).
  virtual bool put(const Slot& slot) = 0;
  // The source has given its last path, `count` in all.
  virtual void all_listed(std::uint64_t count) = 0;
};

// How the run's files go through the library.
struct BatchSettings {
  unsigned threads = 0;
  bool ordered = true;
  std::size_t window = 0;
  // A file that changes while it is read fails (FILECODE_E_CHANGED).
  bool check_changes = true;
  // Where codes are looked up before a file is read, and kept: the cache.
  const filecode_code_store* store = nullptr;
  // Files read ahead of the hashing threads; 0 none; nothing: the library's.
  std::optional<std::size_t> io;
};

// The library's value: FILECODE_OK, FILECODE_E_STOPPED if the sink stopped
// the run, FILECODE_E_KIND, or FILECODE_E_NOMEM if the window could not be
// had.
int run_batch(int kind, const BatchSettings& settings, Source& source, Sink& sink);

}  // namespace filecodes
