// What a walk asks of the system, one implementation per OS (walk_posix.cpp,
// walk_windows.cpp): a folder's entries, what each turns out to be, and the
// folder's identity; and threads of its own to list folders on. The walk
// itself, walk.cpp, is the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filecodes/system.hpp"

namespace filecodes {

// What tells a folder from every other, so that a link back into the walk is
// seen: device and inode on POSIX, volume serial number and file index on
// Windows.
struct FolderId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FolderId&) const = default;
};

enum class EntryKind : unsigned char {
  file,
  folder,
  link,
  fifo,
  socket,
  char_device,
  block_device,
  other
};

// An entry of a folder and what it is, ordered as a walk visits them: by the
// bytes of the names.
struct FolderEntry {
  NativeString name;
#if defined(_WIN32)
  std::string key;            // the name's WTF-8 bytes: the same order as on Linux
  std::uint32_t attributes;   // FILE_ATTRIBUTE_*
  std::uint32_t reparse_tag;  // IO_REPARSE_TAG_*, for a reparse point
  bool operator<(const FolderEntry& other) const {
    return key < other.key;
  }
#else
  unsigned char type;  // DT_*; DT_UNKNOWN where the file system gives none
  bool operator<(const FolderEntry& other) const {
    return name < other.name;
  }
#endif
  // Symbolic links followed if the walk follows them, a `link` if not.
  EntryKind kind = EntryKind::other;
  int cause = 0;  // nonzero: what it is could not be told, and why
};

struct Folder {
  NativeString path;  // ends in a separator, ready for names
  std::optional<FolderId> id;
  std::vector<FolderEntry> entries;
};

enum class Listed { ok, failed, seen };
// Reads the folder at `path` into `folder` whole, in the system's order,
// tells what each entry is (symbolic links followed if `follow`), and closes
// it. Its identity comes first, where `follow` asks for it or it comes free
// (on POSIX, from the open folder): seen, and nothing listed, if `seen` knows
// it. failed: `cause` says why. Called on several threads at once, for
// different folders.
Listed list_folder(const NativeString& path, bool follow,
                   const std::function<bool(const FolderId&)>& seen, Folder& folder, int& cause);

// A thread of the walk's own, with a small stack (a listing needs little)
// and, on POSIX, every signal blocked, as the library's threads have them.
// The destructor waits for `body` to return.
class WalkThread {
 public:
  virtual ~WalkThread() = default;
};
// nullptr if no thread could be started: the walk goes on with those it has.
std::unique_ptr<WalkThread> start_walk_thread(std::function<void()> body);

}  // namespace filecodes
