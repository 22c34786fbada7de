// What a walk asks of the system, one implementation per OS (walk_posix.cpp,
// walk_windows.cpp): a folder's entries and its identity, and what an entry
// turns out to be. The walk itself, walk.cpp, is the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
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

// An entry of a folder and what its listing says of it, ordered as a walk
// visits them: by the bytes of the names.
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
};

struct Folder {
  NativeString path;  // ends in a separator, ready for names
  std::optional<FolderId> id;
  std::vector<FolderEntry> entries;
  std::size_t next = 0;  // the entry the walk visits next
};

enum class Listed { ok, failed, seen };
// Reads the folder at `path` into `folder` whole, in the system's order, and
// closes it. Its identity comes first, where `identify` asks for it or it
// comes free (on POSIX, from the open folder): seen, and nothing listed, if
// `seen` knows it. failed: `cause` says why.
Listed list_folder(const NativeString& path, bool identify,
                   const std::function<bool(const FolderId&)>& seen, Folder& folder, int& cause);

enum class EntryKind { file, folder, link, fifo, socket, char_device, block_device, other };
// What a walk meets at `path`, the place of `entry`: symbolic links followed
// if `follow`, a `link` if not. false, with `cause`, if that cannot be told.
bool entry_kind(const NativeString& path, const FolderEntry& entry, bool follow, EntryKind& kind,
                int& cause);

}  // namespace filecodes
