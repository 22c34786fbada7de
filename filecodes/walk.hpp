// A directory walk: every entry under a folder, depth first, the entries of
// each folder in byte order of their names (so two walks of one tree list it
// alike). Files are handed out to be hashed. Symbolic links (on Windows,
// reparse points that stand for another name: symbolic links and junctions)
// are left alone unless followed, and a link back to a folder the walk is in
// is reported as a loop. FIFOs, sockets and devices are never opened: they
// are reported as what they are, as are folders that cannot be read. The
// folders ahead are listed on threads of the walk's own; the order and the
// records are those of a walk that lists each folder as it gets there.
#pragma once

#include <memory>
#include <string>

#include "filecodes/system.hpp"

namespace filecodes {

class Walker {
 public:
  Walker(NativeString root, bool follow);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  enum class Step { file, record, end };
  // file: `path` is a file to hash; record: `path` could not be hashed,
  // `word` and `message` say why.
  Step next(NativeString& path, std::string& word, std::string& message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace filecodes
