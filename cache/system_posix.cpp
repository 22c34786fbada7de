// The cache's system layer on POSIX: pthreads, CLOCK_REALTIME, statfs(2).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/system.hpp"

namespace filecode::cache {

namespace {

// Both members use the static initializers, so constructing needs no call that could fail.
struct NativeMonitor {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

// std::launder is needed because the object lives in a byte array made by placement new; every
// member goes through this to reach it.
NativeMonitor& native(unsigned char* room) {
  return *std::launder(reinterpret_cast<NativeMonitor*>(room));
}

// Sorts errno into the cache's classes. A read-only file system counts as access and a quota
// counts as full; anything unlisted is other, and the raw code is always kept for describe.
SystemError error_of(int code) {
  Failure failure = Failure::other;
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      failure = Failure::access;
      break;
    case ENOSPC:
    case EDQUOT:
      failure = Failure::full;
      break;
    case ENOMEM:
      failure = Failure::nomem;
      break;
    case ENOENT:
      failure = Failure::absent;
      break;
    default:
      break;
  }
  return {failure, code};
}

// strerror_r is the GNU one (returning the text) or the XSI one (filling
// the buffer) by the C library's choice; both are taken.
[[maybe_unused]] const char* text_of(const char* text, const char*) {
  return text;
}
// The XSI form returns 0 on success, and any other result leaves the buffer untrusted, hence the
// fixed text.
[[maybe_unused]] const char* text_of(int failed, const char* buffer) {
  return failed == 0 ? buffer : "unknown error";
}

#if defined(__linux__)
// statfs(2)'s f_type values (linux/magic.h and the file systems' own).
struct Kind {
  unsigned long magic;
  const char* name;
};
// The same name may appear under two magic values; is_remote reports the last match.
constexpr Kind remote_kinds[] = {
    {0x6969UL, "NFS"},          {0x517BUL, "SMB"},        {0xFF534D42UL, "CIFS"},
    {0xFE534D42UL, "SMB2"},     {0x65735546UL, "FUSE"},   {0x01021997UL, "9P"},
    {0x5346414FUL, "AFS"},      {0x6B414653UL, "AFS"},    {0x00C36400UL, "Ceph"},
    {0x73757245UL, "Coda"},     {0x564CUL, "NCP"},        {0x01161970UL, "GFS2"},
    {0x7461636FUL, "OCFS2"},    {0x0BD00BD0UL, "Lustre"}, {0x47504653UL, "GPFS"},
    {0x20030528UL, "OrangeFS"}, {0x786F4256UL, "vboxsf"},
};
// Where the change time is the creation time, or whatever a FUSE daemon says.
constexpr unsigned long no_change_time_kinds[] = {
    0x4D44UL,      // FAT (msdos, vfat)
    0x2011BAB0UL,  // exFAT
    0x65735546UL,  // FUSE
};

// Masks to the low 32 bits, so a magic with its top bit set matches whether f_type is signed or
// wider than 32 bits.
unsigned long type_of(const struct statfs& about) {
  return static_cast<unsigned long>(about.f_type) & 0xFFFFFFFFUL;
}
#else
// statfs(2)'s f_fstypename on the BSDs and macOS.
struct Kind {
  const char* name;
  const char* shown;
};
constexpr Kind remote_kinds[] = {
    {"nfs", "NFS"},     {"smbfs", "SMB"},    {"afpfs", "AFP"},    {"webdav", "WebDAV"},
    {"fusefs", "FUSE"}, {"macfuse", "FUSE"}, {"osxfuse", "FUSE"}, {"9p", "9P"},
};
constexpr const char* no_change_time_kinds[] = {"msdos",  "msdosfs", "exfat",
                                                "fusefs", "macfuse", "osxfuse"};
#endif

}  // namespace

// Monitor's fixed room must hold the native pair at a suitable alignment, or the placement new
// would overrun it.
static_assert(sizeof(NativeMonitor) <= sizeof(unsigned char[128]) && alignof(NativeMonitor) <= 16);

Monitor::Monitor() noexcept {
  new (native_) NativeMonitor;
}

// pthread objects need explicit destruction, unlike the static-initializer setup; the monitor must
// not be locked or waited on when this runs.
Monitor::~Monitor() {
  NativeMonitor& m = native(native_);
  ::pthread_cond_destroy(&m.changed);
  ::pthread_mutex_destroy(&m.lock);
}

void Monitor::lock() noexcept {
  ::pthread_mutex_lock(&native(native_).lock);
}
void Monitor::unlock() noexcept {
  ::pthread_mutex_unlock(&native(native_).lock);
}
// pthread_cond_wait releases the mutex while asleep and retakes it before returning; it may return
// without a wake_one, so callers recheck their condition in a loop.
void Monitor::wait() noexcept {
  NativeMonitor& m = native(native_);
  ::pthread_cond_wait(&m.changed, &m.lock);
}
void Monitor::wake_one() noexcept {
  ::pthread_cond_signal(&native(native_).changed);
}

std::int64_t wall_clock_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds are scaled to nanoseconds before the nanosecond part is added; an int64 holds this
  // range for centuries past 1970.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

SystemError last_error() noexcept {
  return error_of(errno);
}

void describe(const SystemError& error, char* text, std::size_t size) noexcept {
  if (size == 0) {
    return;
  }
  char buffer[256] = {};
  // Overload resolution on strerror_r's return type picks the matching text_of, so one line
  // compiles against either C library variant.
  const char* described = text_of(::strerror_r(error.code, buffer, sizeof buffer), buffer);
  // Copies at most size - 1 bytes and then terminates, so a long message is cut rather than
  // overrunning text.
  std::strncpy(text, described, size - 1);
  text[size - 1] = '\0';
}

// remote and kind are set only on success; kind is "" for a local folder.
bool is_remote(const char* folder, bool& remote, const char*& kind, SystemError& error) noexcept {
  struct statfs about {};
  if (::statfs(folder, &about) != 0) {
    error = last_error();
    return false;
  }
  remote = false;
  kind = "";
  for (const Kind& each : remote_kinds) {
#if defined(__linux__)
    const bool same = type_of(about) == each.magic;
    const char* shown = each.name;
#else
    const bool same = std::strcmp(about.f_fstypename, each.name) == 0;
    const char* shown = each.shown;
#endif
    if (same) {
      remote = true;
      kind = shown;
    }
  }
  return true;
}

// Works on a private copy because each prefix is cut by writing a NUL into it.
bool make_folders(const char* folder, SystemError& error) noexcept {
  const std::size_t length = std::strlen(folder);
  char* path = static_cast<char*>(std::malloc(length + 1));
  if (path == nullptr) {
    error = error_of(ENOMEM);
    return false;
  }
  std::memcpy(path, folder, length + 1);
  // Each prefix that ends before a slash, then the whole.
  bool made = true;
  // Starting at 1 means a leading '/' never yields the empty prefix; for "/a/b" the prefixes tried
  // are "/a" and then "/a/b".
  for (std::size_t end = 1; end <= length && made; ++end) {
    if (end != length && path[end] != '/') {
      continue;
    }
    const char kept = path[end];
    path[end] = '\0';
    struct stat about {};
    if (::stat(path, &about) != 0) {
      // EEXIST is accepted because another process may create the folder between the stat and the
      // mkdir.
      if (::mkdir(path, 0777) != 0 && errno != EEXIST) {
        error = last_error();
        made = false;
      }
    } else if (!S_ISDIR(about.st_mode)) {
      error = error_of(ENOTDIR);
      made = false;
    }
    path[end] = kept;
  }
  std::free(path);
  return made;
}

Opened read_start(const char* path, unsigned char* bytes, std::size_t size, std::size_t& got,
                  SystemError& error) noexcept {
  got = 0;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; the opened object is checked by fstat before any read.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = last_error();
    return error.failure == Failure::absent ? Opened::absent : Opened::failed;
  }
  struct stat about {};
  Opened opened = Opened::read;
  if (::fstat(fd, &about) != 0) {
    error = last_error();
    opened = Opened::failed;
  } else if (!S_ISREG(about.st_mode)) {
    opened = Opened::not_a_file;
  }
  // Reads until size bytes are in, end of file, or a real error; EINTR just loops again. got keeps
  // the bytes read even when a later read fails.
  while (opened == Opened::read && got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = last_error();
      opened = Opened::failed;
    }
  }
  ::close(fd);
  return opened;
}

// settled becomes true only once both calls succeed and the file is still on the device the caller
// recorded; a false answer before that holds for this path alone.
bool has_change_times(const char* path, std::uint64_t device, bool& settled) noexcept {
  settled = false;
  struct statfs about {};
  struct stat file {};
  if (::statfs(path, &about) != 0 || ::stat(path, &file) != 0 ||
      static_cast<std::uint64_t>(file.st_dev) != device) {
    return false;
  }
  settled = true;
  for (const auto& each : no_change_time_kinds) {
#if defined(__linux__)
    if (type_of(about) == each) {
      return false;
    }
#else
    if (std::strcmp(about.f_fstypename, each) == 0) {
      return false;
    }
#endif
  }
  return true;
}

bool is_gone(const char* path) noexcept {
  struct stat about {};
  // errno is read only when stat failed; ENOTDIR means a component on the way is no longer a
  // folder.
  return ::stat(path, &about) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

char* working_directory() noexcept {
  // Tries buffers of 256 bytes doubling up to 1 MiB; only ERANGE (too small) moves on to the next
  // size, any other failure or a longer path gives NULL.
  for (std::size_t size = 256; size <= (std::size_t{1} << 20); size *= 2) {
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
      return nullptr;
    }
    if (::getcwd(buffer, size) != nullptr) {
      return buffer;
    }
    std::free(buffer);
    if (errno != ERANGE) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace filecode::cache
