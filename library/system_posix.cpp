// The batch's system layer on POSIX: pthreads, CLOCK_MONOTONIC, errno.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "library/system.hpp"

namespace filecode::library {

namespace {

struct NativeMonitor {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

NativeMonitor& native(unsigned char* room) {
  return *std::launder(reinterpret_cast<NativeMonitor*>(room));
}

void add(timespec& at, std::uint64_t milliseconds) {
  at.tv_sec += static_cast<time_t>(milliseconds / 1000);
  at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_nsec -= 1000000000L;
    ++at.tv_sec;
  }
}

// The sanitizers' frames are several times larger than the library's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t small_stack_size = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t small_stack_size = std::size_t{1} << 20;
#else
constexpr std::size_t small_stack_size = std::size_t{128} << 10;
#endif
#else
constexpr std::size_t small_stack_size = std::size_t{128} << 10;
#endif

pthread_t& handle_of(Thread& thread) {
  return *std::launder(reinterpret_cast<pthread_t*>(thread.native));
}

void* thread_entry(void* start) {
  const Thread& thread = *static_cast<const Thread*>(start);
  thread.main(thread.argument);
  return nullptr;
}

int create(Thread& thread, bool small_stack) {
  pthread_t& handle = *new (thread.native) pthread_t{};
  if (small_stack) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
      std::size_t size = small_stack_size;
      const long least = ::sysconf(_SC_THREAD_STACK_MIN);
      if (least > 0 && size < static_cast<std::size_t>(least)) {
        size = static_cast<std::size_t>(least);
      }
      int started = ::pthread_attr_setstacksize(&attributes, size);
      if (started == 0) {
        started = ::pthread_create(&handle, &attributes, thread_entry, &thread);
      }
      ::pthread_attr_destroy(&attributes);
      // EINVAL: the process's thread-local storage takes more than the stack
      // leaves; the default stack has room.
      if (started != EINVAL) {
        return started;
      }
    }
  }
  return ::pthread_create(&handle, nullptr, thread_entry, &thread);
}

}  // namespace

static_assert(sizeof(NativeMonitor) <= sizeof(unsigned char[128]) && alignof(NativeMonitor) <= 16);
static_assert(sizeof(pthread_t) <= sizeof Thread::native && alignof(pthread_t) <= alignof(void*));

Monitor::Monitor() noexcept {
  new (native_) NativeMonitor;
}

Monitor::~Monitor() {
  NativeMonitor& m = native(native_);
  ::pthread_cond_destroy(&m.changed);
  ::pthread_mutex_destroy(&m.lock);
}

void Monitor::lock() noexcept {
  ::pthread_mutex_lock(&native(native_).lock);
}
bool Monitor::try_lock() noexcept {
  return ::pthread_mutex_trylock(&native(native_).lock) == 0;
}
void Monitor::unlock() noexcept {
  ::pthread_mutex_unlock(&native(native_).lock);
}
void Monitor::wake_all() noexcept {
  ::pthread_cond_broadcast(&native(native_).changed);
}
void Monitor::wake_one() noexcept {
  ::pthread_cond_signal(&native(native_).changed);
}

void Monitor::wait_for(std::uint64_t milliseconds) noexcept {
  NativeMonitor& m = native(native_);
  timespec until{};
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  add(until, milliseconds);
  ::pthread_cond_clockwait(&m.changed, &m.lock, CLOCK_MONOTONIC, &until);
#else
  ::clock_gettime(CLOCK_REALTIME, &until);
  add(until, milliseconds);
  ::pthread_cond_timedwait(&m.changed, &m.lock, &until);
#endif
}

std::uint64_t now_ms() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

int last_error() noexcept {
  return errno;
}
int out_of_memory_error() noexcept {
  return ENOMEM;
}

bool start_thread(Thread& thread, ThreadMain main, void* argument, bool small_stack) noexcept {
  thread.main = main;
  thread.argument = argument;
  // The new thread inherits this mask, all blocked; the caller's is put back
  // at once.
  sigset_t all;
  sigset_t callers;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &callers) != 0) {
    return false;
  }
  const int started = create(thread, small_stack);
  ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  return started == 0;
}

void join_thread(Thread& thread) noexcept {
  ::pthread_join(handle_of(thread), nullptr);
}

bool fetch_ahead(const char* path, std::uint64_t bytes) noexcept {
  const int saved = errno;
  bool resident = true;
  // O_NONBLOCK: a FIFO met here must not hold the thread.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
#if defined(RWF_NOWAIT)
      // A read that does not wait says whether the first bytes are in
      // memory: a tree in the page cache costs no request at all.
      char first = 0;
      iovec one{&first, 1};
      resident = ::preadv2(fd, &one, 1, 0, RWF_NOWAIT) == 1;
#else
      resident = false;
#endif
      if (!resident) {
        (void)::posix_fadvise(fd, 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
      }
    }
    ::close(fd);
  }
  errno = saved;
  return resident;
}

bool fetch_ahead(const wchar_t* /*path*/, std::uint64_t /*bytes*/) noexcept {
  return true;
}

bool fetches_ahead() noexcept {
  return true;
}

std::size_t descriptors_allowed() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<std::size_t>(-1);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool out_of_descriptors(int cause) noexcept {
  return cause == EMFILE || cause == ENFILE;
}

void pause_ms(unsigned milliseconds) noexcept {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace filecode::library
