// The walk on POSIX: each folder is read whole, sorted and closed before its
// entries are visited, so a deep tree holds one descriptor at a time. The
// entry types come from readdir where the file system gives them (no stat
// per file), from lstat otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <vector>

#include "filecodes/walk.hpp"

namespace filecodes {

namespace {

struct Entry {
  std::string name;
  unsigned char type;  // DT_*
  bool operator<(const Entry& other) const { return name < other.name; }
};

struct Folder {
  std::string path;  // with a trailing slash, ready for names
  dev_t device;
  ino_t inode;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

unsigned char type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) {
    return DT_REG;
  }
  if (S_ISDIR(mode)) {
    return DT_DIR;
  }
  if (S_ISLNK(mode)) {
    return DT_LNK;
  }
  if (S_ISFIFO(mode)) {
    return DT_FIFO;
  }
  if (S_ISSOCK(mode)) {
    return DT_SOCK;
  }
  if (S_ISCHR(mode)) {
    return DT_CHR;
  }
  if (S_ISBLK(mode)) {
    return DT_BLK;
  }
  return DT_UNKNOWN;
}

const char* special_message(unsigned char type) {
  switch (type) {
    case DT_FIFO: return "a FIFO, not opened in a walk";
    case DT_SOCK: return "a socket, not opened in a walk";
    case DT_CHR: return "a character device, not opened in a walk";
    case DT_BLK: return "a block device, not opened in a walk";
    default: return "neither a file nor a folder, not opened in a walk";
  }
}

}  // namespace

struct Walker::State {
  std::string root;
  bool follow;
  bool started = false;
  bool looped = false;  // the last enter failed on a folder already on the stack
  std::vector<Folder> stack;

  // Reads the folder at `path` onto the stack; false with the cause in errno.
  bool enter(const std::string& path) {
    looped = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int cause = errno;
      ::close(fd);
      errno = cause;
      return false;
    }
    for (const Folder& folder : stack) {
      if (folder.device == status.st_dev && folder.inode == status.st_ino) {
        ::close(fd);
        looped = true;
        return false;
      }
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int cause = errno;
      ::close(fd);
      errno = cause;
      return false;
    }
    Folder folder{path, status.st_dev, status.st_ino, {}, 0};
    if (folder.path.empty() || folder.path.back() != '/') {
      folder.path += '/';
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        folder.entries.push_back({std::string(name), entry->d_type});
      }
      errno = 0;
    }
    const int cause = errno;
    ::closedir(dir);
    if (cause != 0) {
      errno = cause;
      return false;
    }
    std::sort(folder.entries.begin(), folder.entries.end());
    stack.push_back(std::move(folder));
    return true;
  }
};

Walker::Walker(NativeString root, bool follow) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->follow = follow;
}

Walker::~Walker() = default;

Walker::Step Walker::next(NativeString& path, std::string& word, std::string& message) {
  State& s = *state_;
  const auto failure = [&](int cause) {
    if (std::exchange(s.looped, false)) {
      word = "loop";
      message = "a link to a folder the walk is already in, not followed again";
      return Step::record;
    }
    word = cause_word(cause);
    message = cause_message(cause);
    return Step::record;
  };
  if (!s.started) {
    s.started = true;
    if (!s.enter(s.root)) {
      path = s.root;
      return failure(errno);
    }
  }
  while (!s.stack.empty()) {
    Folder& folder = s.stack.back();
    if (folder.next == folder.entries.size()) {
      s.stack.pop_back();
      continue;
    }
    const Entry& entry = folder.entries[folder.next++];
    path.assign(folder.path).append(entry.name);
    unsigned char type = entry.type;
    struct stat status {};
    if (type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &status) != 0) {
        return failure(errno);
      }
      type = type_of_mode(status.st_mode);
    }
    if (type == DT_LNK) {
      if (!s.follow) {
        continue;
      }
      if (::stat(path.c_str(), &status) != 0) {
        return failure(errno);
      }
      type = type_of_mode(status.st_mode);
    }
    if (type == DT_REG) {
      return Step::file;
    }
    if (type == DT_DIR) {
      if (!s.enter(path)) {
        return failure(errno);
      }
      continue;
    }
    word = "not-a-file";
    message = special_message(type);
    return Step::record;
  }
  return Step::end;
}

}  // namespace filecodes
