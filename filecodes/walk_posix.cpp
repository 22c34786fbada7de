// A walk's folders on POSIX. The entry types come from readdir where the file
// system gives them (no stat per file), from fstatat on the open folder
// otherwise; a folder's identity, its device and inode, from the descriptor
// it is read through. The walk's threads are pthreads.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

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

// Relative to the folder's descriptor, so that a deep walk does not look up
// the whole path again for each entry.
void tell_kind(int folder, FolderEntry& entry, bool follow) {
  struct stat status {};
  if (entry.type != DT_UNKNOWN) {
    entry.kind = kind_of(entry.type);
  } else if (::fstatat(folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    entry.kind = kind_of_mode(status.st_mode);
  } else {
    entry.cause = errno;
    return;
  }
  if (entry.kind == EntryKind::link && follow) {
    if (::fstatat(folder, entry.name.c_str(), &status, 0) != 0) {
      entry.cause = errno;
      return;
    }
    entry.kind = kind_of_mode(status.st_mode);
  }
}

class PosixThread final : public WalkThread {
 public:
  explicit PosixThread(std::function<void()> body) : body_(std::move(body)) {}
  ~PosixThread() override {
    if (started_) {
      ::pthread_join(thread_, nullptr);
    }
  }
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;

  bool start() {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
      return false;
    }
    // A listing is a readdir loop and a sort; the default 8 MiB would only
    // be address space, but there is no use for it.
    ::pthread_attr_setstacksize(&attributes, std::size_t{256} * 1024);
    // The thread inherits the mask: signals go to the program's own threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    const bool blocked = ::pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
    started_ = blocked && ::pthread_create(&thread_, &attributes, &PosixThread::run, this) == 0;
    if (blocked) {
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ::pthread_attr_destroy(&attributes);
    return started_;
  }

 private:
  static void* run(void* self) {
    static_cast<PosixThread*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace

Listed list_folder(const NativeString& path, bool follow,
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
  if (cause == 0) {
    for (FolderEntry& entry : folder.entries) {
      tell_kind(fd, entry, follow);
    }
  }
  ::closedir(dir);
  return cause == 0 ? Listed::ok : Listed::failed;
}

std::unique_ptr<WalkThread> start_walk_thread(std::function<void()> body) {
  auto thread = std::make_unique<PosixThread>(std::move(body));
  if (!thread->start()) {
    return nullptr;
  }
  return thread;
}

}  // namespace filecodes
