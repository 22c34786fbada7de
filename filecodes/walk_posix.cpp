// A walk's folders on POSIX. The entry types come from readdir where the file
// system gives them (no stat per file), from lstat otherwise; a folder's
// identity, its device and inode, from the descriptor it is read through.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "filecodes/walk_system.hpp"

namespace filecodes {

namespace {

// `type` as readdir gives it; IFTODT turns stat's modes into the same.
EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::file;
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      return EntryKind::link;
    case DT_FIFO:
      return EntryKind::fifo;
    case DT_SOCK:
      return EntryKind::socket;
    case DT_CHR:
      return EntryKind::char_device;
    case DT_BLK:
      return EntryKind::block_device;
    default:
      return EntryKind::other;
  }
}

EntryKind kind_of_mode(mode_t mode) {
  return kind_of(static_cast<unsigned char>(IFTODT(mode)));
}

}  // namespace

Listed list_folder(const NativeString& path, bool /*identify*/,
                   const std::function<bool(const FolderId&)>& seen, Folder& folder, int& cause) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    cause = errno;
    return Listed::failed;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    cause = errno;
    ::close(fd);
    return Listed::failed;
  }
  const FolderId id{static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino)};
  if (seen(id)) {
    ::close(fd);
    return Listed::seen;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    cause = errno;
    ::close(fd);
    return Listed::failed;
  }
  folder.path = path;
  if (folder.path.empty() || folder.path.back() != '/') {
    folder.path += '/';
  }
  folder.id = id;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      folder.entries.push_back({std::string(name), entry->d_type});
    }
    errno = 0;
  }
  cause = errno;
  ::closedir(dir);
  return cause == 0 ? Listed::ok : Listed::failed;
}

bool entry_kind(const NativeString& path, const FolderEntry& entry, bool follow, EntryKind& kind,
                int& cause) {
  struct stat status {};
  if (entry.type != DT_UNKNOWN) {
    kind = kind_of(entry.type);
  } else if (::lstat(path.c_str(), &status) == 0) {
    kind = kind_of_mode(status.st_mode);
  } else {
    cause = errno;
    return false;
  }
  if (kind == EntryKind::link && follow) {
    if (::stat(path.c_str(), &status) != 0) {
      cause = errno;
      return false;
    }
    kind = kind_of_mode(status.st_mode);
  }
  return true;
}

}  // namespace filecodes
