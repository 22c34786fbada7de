// The codes of many files, spread over threads. Paths come from the caller's
// `next` while the batch runs, and each file's outcome goes to its `take` as
// the file ends; the array call is this stream over an array. Each thread
// takes whole files, so a file is only ever read by one thread, from start to
// end, and which thread does it cannot change its code.
//
// The two callbacks are the caller's and are never run at once: every call of
// either happens under one lock. A thread that has files to hash only tries
// that lock, and goes on hashing when another thread holds it (a `next` may
// block on a pipe), keeping its finished results until it gets the lock.
//
// Nothing here needs the C++ runtime: threads and locks are the system's own,
// memory is malloc's, failures are returned values.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "digest/sha1_lanes.hpp"
#include "file_code/frame.hpp"
#include "file_code/input_file.hpp"
#include "filecode/filecode.h"
#include "library/error_codes.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using filecode::FileCodeStatus;
using filecode::digest::Sha1Lanes;
using filecode::platform::ReadStatus;

// More threads than this only add stacks and contention: no machine that
// reads files gets faster from them.
constexpr std::size_t max_threads = 256;

constexpr std::size_t piece_size = filecode::read_buffer_size;

// --- What the system gives: a lock with its condition, threads, CPUs ---------

#if defined(_WIN32)
class Monitor {
 public:
  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
  void wait_for(std::uint64_t milliseconds) {
    ::SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(milliseconds), 0);
  }
  void wake_all() { ::WakeAllConditionVariable(&changed_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};
#else
class Monitor {
 public:
  Monitor() = default;
  ~Monitor() {
    ::pthread_cond_destroy(&changed_);
    ::pthread_mutex_destroy(&lock_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void lock() { ::pthread_mutex_lock(&lock_); }
  bool try_lock() { return ::pthread_mutex_trylock(&lock_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&lock_); }
  void wait_for(std::uint64_t milliseconds) {
    timespec until{};
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    add(until, milliseconds);
    ::pthread_cond_clockwait(&changed_, &lock_, CLOCK_MONOTONIC, &until);
#else
    ::clock_gettime(CLOCK_REALTIME, &until);
    add(until, milliseconds);
    ::pthread_cond_timedwait(&changed_, &lock_, &until);
#endif
  }
  void wake_all() { ::pthread_cond_broadcast(&changed_); }

 private:
  static void add(timespec& at, std::uint64_t milliseconds) {
    at.tv_sec += static_cast<time_t>(milliseconds / 1000);
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      ++at.tv_sec;
    }
  }

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
};
#endif

// Milliseconds on a clock that only goes forward.
std::uint64_t now_ms() {
#if defined(_WIN32)
  return ::GetTickCount64();
#else
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
#endif
}

// How long a `later` from next holds: it is asked again after another take,
// or after this long, so that a caller whose paths come slowly is not left
// waiting behind a large file.
constexpr std::uint64_t later_ms = 10;

// How long take may go uncalled while files are in progress before it is
// called with no result, so that the caller can stop a batch of large files
// (or show that it is alive) at any moment.
constexpr std::uint64_t heartbeat_ms = 50;

// The cause behind a failure, as the result reports it.
int system_cause() {
#if defined(_WIN32)
  return static_cast<int>(::GetLastError());
#else
  return errno;
#endif
}

int out_of_memory_cause() {
#if defined(_WIN32)
  return ERROR_NOT_ENOUGH_MEMORY;
#else
  return ENOMEM;
#endif
}

#if !defined(_WIN32) && defined(__linux__)
// A small file of /proc or /sys, NUL-terminated; 0 if it cannot be read.
std::size_t read_small_file(const char* path, char* text, std::size_t room) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return 0;
  }
  std::size_t size = 0;
  while (size + 1 < room) {
    const ssize_t got = ::read(fd, text + size, room - 1 - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  text[size] = '\0';
  return size;
}

bool parse_number(const char*& at, std::uint64_t& value) {
  if (*at < '0' || *at > '9') {
    return false;
  }
  value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (value > (UINT64_MAX - 9) / 10) {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  return true;
}

// Whole CPUs for a quota of CPU time per period, rounded up; 0: no limit.
std::size_t cpus_of(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) {
    return 0;
  }
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus == 0 ? 1 : static_cast<std::size_t>(cpus);
}

// The limit a cgroup folder sets: cgroup v2's cpu.max ("quota period", or
// "max period" for none), or cgroup v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us.
std::size_t folder_limit(char* path, std::size_t length, bool unified) {
  char text[64];
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (unified) {
    std::memcpy(path + length, "/cpu.max", sizeof "/cpu.max");
    const char* at = text;
    if (read_small_file(path, text, sizeof text) == 0 || !parse_number(at, quota) ||
        *at++ != ' ' || !parse_number(at, period)) {
      return 0;
    }
    return cpus_of(quota, period);
  }
  std::memcpy(path + length, "/cpu.cfs_quota_us", sizeof "/cpu.cfs_quota_us");
  const char* at = text;
  if (read_small_file(path, text, sizeof text) == 0 || !parse_number(at, quota)) {
    return 0;
  }
  std::memcpy(path + length, "/cpu.cfs_period_us", sizeof "/cpu.cfs_period_us");
  at = text;
  if (read_small_file(path, text, sizeof text) == 0 || !parse_number(at, period)) {
    return 0;
  }
  return cpus_of(quota, period);
}

// The tightest limit of the cgroup `relative` (from /proc/self/cgroup) under
// `base` and of its ancestors, as far as they can be read from here: inside
// a container the folders above its own may be out of sight, and its own
// may show as the root.
std::size_t hierarchy_limit(const char* base, const char* relative, std::size_t relative_size,
                            bool unified) {
  char path[4200];
  std::size_t length = std::strlen(base);
  if (length + relative_size + 32 > sizeof path) {
    return 0;
  }
  std::memcpy(path, base, length + 1);
  const std::size_t root = length;
  std::memcpy(path + length, relative, relative_size);
  length += relative_size;
  while (length > root && path[length - 1] == '/') {
    --length;
  }
  std::size_t limit = 0;
  for (;;) {
    const std::size_t here = folder_limit(path, length, unified);
    if (here > 0 && (limit == 0 || here < limit)) {
      limit = here;
    }
    if (length == root) {
      return limit;
    }
    while (length > root && path[length - 1] != '/') {
      --length;
    }
    while (length > root && path[length - 1] == '/') {
      --length;
    }
  }
}

const char* find(const char* from, const char* to, char c) {
  for (; from < to; ++from) {
    if (*from == c) {
      return from;
    }
  }
  return nullptr;
}

// The CPUs' worth of time the process's cgroups allow it, the tightest of
// cgroup v2 and v1's cpu controller; 0 where nothing limits it or nothing can
// be read.
std::size_t cgroup_cpu_limit() {
  char membership[4096];
  const std::size_t size = read_small_file("/proc/self/cgroup", membership, sizeof membership);
  std::size_t limit = 0;
  const auto tighten = [&limit](std::size_t found) {
    if (found > 0 && (limit == 0 || found < limit)) {
      limit = found;
    }
  };
  // Lines of "hierarchy-id:controllers:path"; the unified one is "0::path".
  for (const char* line = membership; line < membership + size;) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) {
      end = membership + size;
    }
    const char* first = find(line, end, ':');
    const char* second = first != nullptr ? find(first + 1, end, ':') : nullptr;
    if (second != nullptr && second[1] == '/') {
      const std::size_t controllers = static_cast<std::size_t>(second - first - 1);
      const char* relative = second + 1;
      const auto relative_size = static_cast<std::size_t>(end - relative);
      if (controllers == 0 && first - line == 1 && line[0] == '0') {
        tighten(hierarchy_limit("/sys/fs/cgroup", relative, relative_size, true));
      } else {
        // v1: a hierarchy whose controllers include "cpu", mounted by the
        // name of its controllers, or by "cpu" alone with the others linked.
        bool has_cpu = false;
        for (const char* c = first + 1; c < second;) {
          const char* comma = find(c, second, ',');
          const char* word_end = comma != nullptr ? comma : second;
          has_cpu = has_cpu || (word_end - c == 3 && std::strncmp(c, "cpu", 3) == 0);
          c = word_end + 1;
        }
        if (has_cpu && controllers < 64) {
          char base[96] = "/sys/fs/cgroup/";
          std::memcpy(base + 15, first + 1, controllers);
          base[15 + controllers] = '\0';
          std::size_t found = hierarchy_limit(base, relative, relative_size, false);
          if (found == 0) {
            found = hierarchy_limit("/sys/fs/cgroup/cpu", relative, relative_size, false);
          }
          tighten(found);
        }
      }
    }
    line = end + 1;
  }
  return limit;
}
#endif

// How many CPUs this process may keep busy: those it may run on, and no more
// than its CPU quota; at least 1.
std::size_t usable_cpus() {
#if defined(_WIN32)
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 &&
      process_mask != 0) {
    std::size_t cpus = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
      ++cpus;
    }
    return cpus;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
#else
  std::size_t cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
#endif
  if (cpus == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
#if defined(__linux__)
  const std::size_t quota = cgroup_cpu_limit();
  if (quota > 0 && quota < cpus) {
    cpus = quota;
  }
#endif
  return cpus;
#endif
}

// The stack of a thread that runs only the library's own code: its frames
// are a few KiB (the lanes, a read buffer's pointer), the buffers are on the
// heap. The sanitizers' frames are several times larger. Threads that run the
// caller's callbacks get the system's default stack instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t small_stack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t small_stack = std::size_t{1} << 20;
#else
constexpr std::size_t small_stack = std::size_t{128} << 10;
#endif
#else
constexpr std::size_t small_stack = std::size_t{128} << 10;
#endif

using ThreadMain = void (*)(void* argument);

struct ThreadStart {
  ThreadMain main;
  void* argument;
};

#if defined(_WIN32)
using Thread = HANDLE;

DWORD WINAPI thread_entry(LPVOID start) {
  const ThreadStart& s = *static_cast<const ThreadStart*>(start);
  s.main(s.argument);
  return 0;
}

bool start_thread(Thread& thread, const ThreadStart& start, bool small) {
  thread = ::CreateThread(nullptr, small ? small_stack : 0, thread_entry,
                          const_cast<ThreadStart*>(&start),
                          small ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  return thread != nullptr;
}

void join_thread(Thread thread) {
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}
#else
using Thread = pthread_t;

void* thread_entry(void* start) {
  const ThreadStart& s = *static_cast<const ThreadStart*>(start);
  s.main(s.argument);
  return nullptr;
}

bool start_thread(Thread& thread, const ThreadStart& start, bool small) {
  void* const argument = const_cast<ThreadStart*>(&start);
  if (small) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
      std::size_t size = small_stack;
      const long least = ::sysconf(_SC_THREAD_STACK_MIN);
      if (least > 0 && size < static_cast<std::size_t>(least)) {
        size = static_cast<std::size_t>(least);
      }
      int started = ::pthread_attr_setstacksize(&attributes, size);
      if (started == 0) {
        started = ::pthread_create(&thread, &attributes, thread_entry, argument);
      }
      ::pthread_attr_destroy(&attributes);
      // EINVAL: the process's thread-local storage takes more than the stack
      // leaves; the default stack has room.
      if (started != EINVAL) {
        return started == 0;
      }
    }
  }
  return ::pthread_create(&thread, nullptr, thread_entry, argument) == 0;
}

void join_thread(Thread thread) {
  ::pthread_join(thread, nullptr);
}
#endif

// --- The stream ---------------------------------------------------------------

template <typename Char>
struct Api;

template <>
struct Api<char> {
  using Result = filecode_result;
  using Next = filecode_next_path;
  using Take = filecode_take_result;
};

#if defined(_WIN32)
template <>
struct Api<wchar_t> {
  using Result = filecode_result_w;
  using Next = filecode_next_path_w;
  using Take = filecode_take_result_w;
};
#endif

template <typename Char>
std::size_t length_of(const Char* path) {
  if constexpr (std::is_same_v<Char, char>) {
    return std::strlen(path);
  } else {
    return std::wcslen(path);
  }
}

// One path as `next` handed it out.
template <typename Char>
struct Handed {
  std::size_t index = 0;
  const Char* path = nullptr;
};

// The helper threads of one batch, started and joined by the caller's thread.
struct Helpers {
  Thread* threads = nullptr;
  std::size_t room = 0;  // how many may still be started, with those started
  std::size_t started = 0;
  bool small_stacks = true;
  ThreadStart start{};
};

// Starts one more helper thread; false if none can start. A thread that does
// not start is no error: the others do its share.
bool start_helper(Helpers& helpers) {
  if (helpers.started == helpers.room) {
    return false;
  }
#if !defined(_WIN32)
  // The threads are the library's: a signal meant for the process must reach
  // one of the caller's threads, whose handlers expect it. They inherit this
  // mask, all blocked; the caller's is put back at once. If the mask cannot
  // be set, no thread is started.
  sigset_t all;
  sigset_t callers;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &callers) != 0) {
    helpers.room = helpers.started;
    return false;
  }
#endif
  const bool started =
      start_thread(helpers.threads[helpers.started], helpers.start, helpers.small_stacks);
#if !defined(_WIN32)
  ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
#endif
  if (!started) {
    helpers.room = helpers.started;
    return false;
  }
  ++helpers.started;
  return true;
}

template <typename Char>
class Stream {
 public:
  using Result = typename Api<Char>::Result;

  Stream(int kind, typename Api<Char>::Next next, typename Api<Char>::Take take, void* context)
      : kind_(kind), next_(next), take_(take), context_(context) {}

  int kind() const { return kind_; }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The most files one thread holds at once, so that the first thread does
  // not take every file of a short batch while the others find none.
  std::size_t per_thread = Sha1Lanes::max_lanes;

  // Where the number of paths is not known, a thread takes no more than its
  // fair share of the files in progress, so that the first one does not take
  // every file of a short list before the others start.
  bool fair_shares = false;

  // Threads, the caller's included: how many may run. Helpers start as paths
  // come, on the caller's thread alone, which owns `helpers`.
  std::size_t wanted_threads = 1;
  Helpers* helpers = nullptr;

  // The exchange with the caller, all of it under the lock: first every
  // finished result goes to `take`, then `next` gives paths for up to `room`
  // free places, into `handed`. Without `wait` it only tries the lock, and
  // returns false, having done nothing, if another thread holds it.
  struct Exchange {
    Result* results;
    std::size_t* result_count;
    Handed<Char>* handed;
    std::size_t room;
    std::size_t held = 0;  // files the thread already has in progress
    std::size_t handed_count = 0;
    bool more = true;        // false once `next` said there are no more paths
    bool later = false;      // `next` said to ask again after another take
    std::uint64_t seen = 0;  // the takes so far when it said so
    std::uint64_t later_at = 0;  // and when
    bool one_at_a_time = false;  // the thread hashes each file to its end before the next

    // Whether a `later` has run out: a take since, or the time is up.
    void refresh(const Stream& stream) {
      later = later && !stream.taken_since(seen) && now_ms() - later_at < later_ms;
    }
  };

  bool exchange(Exchange& x, bool wait, bool caller) {
    if (wait) {
      monitor_.lock();
    } else if (!monitor_.try_lock()) {
      return false;
    }
    bool woke = false;
    for (std::size_t i = 0; i < *x.result_count; ++i) {
      if (!stopped() && take_(context_, &x.results[i]) != 0) {
        stopped_.store(true, std::memory_order_relaxed);
      }
      --in_progress_;
      woke = true;
    }
    if (*x.result_count > 0) {
      taken_.store(taken_.load(std::memory_order_relaxed) + *x.result_count,
                   std::memory_order_relaxed);
      *x.result_count = 0;
      last_take_ms_.store(now_ms(), std::memory_order_relaxed);
    }
    x.refresh(*this);
    while (x.handed_count < x.room && x.more && !x.later && !stopped()) {
      if (no_more_) {
        x.more = false;
        break;
      }
      if (fair_shares && x.held + x.handed_count >= fair_share()) {
        break;
      }
      const Char* path = nullptr;
      const int answer = next_(context_, &path);
      if (answer > 0) {
        const std::size_t index = handed_out_++;
        ++in_progress_;
        x.handed[x.handed_count++] = {index, path};
        // One more helper while more paths are out than threads run, or,
        // where the caller's thread is about to hash this file alone, while
        // no thread is left to ask for the next path: a short list starts
        // few. It waits for this lock like any other thread.
        if (caller && helpers != nullptr &&
            (index + 1 > helpers->started + 1 ||
             (x.one_at_a_time && in_progress_ > helpers->started))) {
          start_helper(*helpers);
        }
      } else if (answer == 0) {
        no_more_ = true;
        x.more = false;
        woke = true;
      } else if (in_progress_ > 0) {
        x.later = true;
        x.seen = taken_.load(std::memory_order_relaxed);
        x.later_at = now_ms();
        // More paths are to come while every thread may be deep in a file
        // (one file at a time for CRC-64): one more thread to ask for them.
        if (caller && helpers != nullptr && in_progress_ >= helpers->started + 1) {
          start_helper(*helpers);
        }
      }
      // With nothing in progress, no take can come to wait for: ask again.
    }
    if (woke && waiting_ > 0) {
      monitor_.wake_all();
    }
    monitor_.unlock();
    return true;
  }

  // Waits until a `later` has run out: another result taken, the time up,
  // the batch stopped, or `next` said there are no more paths.
  void await_take(const Exchange& x) {
    monitor_.lock();
    ++waiting_;
    for (;;) {
      const std::uint64_t waited = now_ms() - x.later_at;
      if (taken_since(x.seen) || waited >= later_ms || stopped() || no_more_) {
        break;
      }
      monitor_.wait_for(later_ms - waited);
    }
    --waiting_;
    monitor_.unlock();
  }

  // Called now and then by threads that hash: if take has gone uncalled for
  // heartbeat_ms, it is called with no result, and may stop the batch. Only
  // tries the lock: whoever holds it is calling back anyway.
  void heartbeat() {
    const std::uint64_t now = now_ms();
    if (now - last_take_ms_.load(std::memory_order_relaxed) < heartbeat_ms || stopped() ||
        !monitor_.try_lock()) {
      return;
    }
    if (now - last_take_ms_.load(std::memory_order_relaxed) >= heartbeat_ms && !stopped()) {
      if (take_(context_, nullptr) != 0) {
        stopped_.store(true, std::memory_order_relaxed);
        if (waiting_ > 0) {
          monitor_.wake_all();
        }
      }
      last_take_ms_.store(now_ms(), std::memory_order_relaxed);
    }
    monitor_.unlock();
  }

  // Ceil((in progress + 1) / threads running): what one more file would make
  // each thread's share.
  std::size_t fair_share() const {
    const std::size_t running = helpers != nullptr ? helpers->started + 1 : 1;
    return (in_progress_ + running) / running;
  }

  bool taken_since(std::uint64_t seen) const {
    return taken_.load(std::memory_order_relaxed) != seen;
  }

 private:
  int kind_;
  typename Api<Char>::Next next_;
  typename Api<Char>::Take take_;
  void* context_;
  Monitor monitor_;
  // Under the monitor, but for the atomics' relaxed reads outside it.
  std::size_t in_progress_ = 0;  // handed out, not taken yet
  std::size_t waiting_ = 0;      // threads in await_take
  bool no_more_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> last_take_ms_{now_ms()};
  std::size_t handed_out_ = 0;
};

template <typename Char>
void fill_result(typename Api<Char>::Result& result, const Handed<Char>& handed, int error,
                 int cause, std::uint64_t size, const char* code) {
  result.index = handed.index;
  result.path = handed.path;
  result.error = error;
  result.cause = error == FILECODE_OK ? 0 : cause;
  result.size = size;
  std::size_t length = 0;
  if (error == FILECODE_OK) {
    length = std::strlen(code);
    std::memcpy(result.code, code, length);
  }
  result.code[length] = '\0';
}

template <typename Char>
bool has_no_path(const Handed<Char>& handed) {
  return handed.path == nullptr || handed.path[0] == 0;
}

// --- One file at a time, through the frame: CRC-64, and SHA-1 without lanes ---

// A file by its name whose reads fail once the batch is stopped, so that a
// stop does not wait for a large file's end.
template <typename Char>
struct StoppableFile {
  filecode::NamedFile<Char> file;
  Stream<Char>* stream;
  unsigned reads = 0;

  static filecode::platform::OpenStatus open(void* context) noexcept {
    auto& self = *static_cast<StoppableFile*>(context);
    return self.file.source().open(&self.file);
  }
  static filecode::platform::ReadResult read(void* context,
                                             std::span<std::uint8_t> buffer) noexcept {
    auto& self = *static_cast<StoppableFile*>(context);
    if ((++self.reads & 7) == 0) {
      self.stream->heartbeat();
    }
    if (self.stream->stopped()) {
      return {};
    }
    return self.file.source().read(&self.file, buffer);
  }
  static void close(void* context) noexcept {
    auto& self = *static_cast<StoppableFile*>(context);
    self.file.source().close(&self.file);
  }
};

template <typename Char>
void each_file_on_its_own(Stream<Char>& stream, bool caller) {
  using Result = typename Api<Char>::Result;
  const filecode::CodeKind kind =
      stream.kind() == FILECODE_SHA1 ? filecode::CodeKind::sha1 : filecode::CodeKind::crc64;
  Result result{};
  std::size_t result_count = 0;
  Handed<Char> handed;
  typename Stream<Char>::Exchange x{&result, &result_count, &handed, 1};
  x.one_at_a_time = true;
  for (;;) {
    x.handed_count = 0;
    stream.exchange(x, true, caller);
    if (x.handed_count == 0) {
      if (!x.more || stream.stopped()) {
        return;
      }
      stream.await_take(x);
      continue;
    }
    if (has_no_path(handed)) {
      fill_result<Char>(result, handed, FILECODE_E_PATH, 0, 0, "");
    } else {
      StoppableFile<Char> file{{handed.path, length_of(handed.path)}, &stream};
      const filecode::FileCode code = filecode::file_code(
          kind, {&file, &StoppableFile<Char>::open, &StoppableFile<Char>::read,
                 &StoppableFile<Char>::close});
      const int cause = code.status == FileCodeStatus::out_of_memory ? out_of_memory_cause()
                                                                      : system_cause();
      fill_result<Char>(result, handed, filecode::library::error_of(code.status), cause,
                        code.bytes, code.digits.data());
    }
    result_count = 1;
  }
}

// --- SHA-1 on many lanes ------------------------------------------------------
//
// One thread keeps up to lane_count() files open, one a lane, each with its
// own 32 KiB buffer. Whenever a lane has used up its piece, the next piece of
// its file is read into its buffer; when its file ends, the lane's digest is
// the file's code and the lane takes the next file. The files are read in
// turn, each from start to end, so none is read twice or out of order.

template <typename Char>
struct LaneFile {
  // The file's, beside what its lane wants: open while reading, closed once
  // ended (the lane then runs its padding and gives its digest).
  enum class Phase : std::uint8_t { free, reading, ended };
  filecode::NamedFile<Char> file{nullptr, 0};
  filecode::FileSource source{};
  Handed<Char> handed;
  std::uint64_t bytes = 0;
  Phase phase = Phase::free;
};

// False, having touched no file, if the lanes' buffers cannot be had; the
// caller then hashes each file on its own.
template <typename Char>
bool sha1_on_lanes(Stream<Char>& stream, bool caller) {
  using Result = typename Api<Char>::Result;
  using Phase = typename LaneFile<Char>::Phase;
  Sha1Lanes lanes;
  const std::size_t lane_count =
      lanes.lane_count() < stream.per_thread ? lanes.lane_count() : stream.per_thread;
  // The buffers start on a cache line, as the frame's does; the vector loads
  // of the lanes read them in place.
  constexpr std::size_t alignment = 64;
  void* const memory = std::malloc(lane_count * piece_size + alignment - 1);
  if (memory == nullptr) {
    return false;
  }
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(memory);
  auto* const buffers =
      static_cast<std::uint8_t*>(memory) + ((alignment - address % alignment) % alignment);

  LaneFile<Char> files[Sha1Lanes::max_lanes];
  // Finished files' results until this thread gets the lock: at most one a
  // lane, and one more for a path that failed to open.
  Result results[Sha1Lanes::max_lanes + 1];
  std::size_t result_count = 0;
  Handed<Char> handed[Sha1Lanes::max_lanes];
  typename Stream<Char>::Exchange x{results, &result_count, handed, 0};
  // One lane (no multi-stream variant, or a share of one file) holds each
  // file to its end, as the CRC-64 path does: a path that comes meanwhile
  // needs another thread to ask for it.
  x.one_at_a_time = lane_count == 1;

  unsigned rounds = 0;  // of the lanes, for the heartbeat
  const auto finish_with = [&](LaneFile<Char>& file, int error, int cause, const char* code) {
    fill_result<Char>(results[result_count++], file.handed, error, cause, file.bytes, code);
    file.phase = Phase::free;
  };

  for (;;) {
    if (stream.stopped()) {
      for (std::size_t l = 0; l < lane_count; ++l) {
        if (files[l].phase == Phase::reading) {
          files[l].source.close(files[l].source.context);
        }
        if (files[l].phase != Phase::free) {
          lanes.drop(l);
          files[l].phase = Phase::free;
        }
      }
      break;
    }
    std::size_t busy = 0;
    std::size_t free_lanes = 0;
    for (std::size_t l = 0; l < lane_count; ++l) {
      (files[l].phase == Phase::free ? free_lanes : busy) += 1;
    }
    x.refresh(stream);
    // Results to hand over, or lanes to fill: only wait for the lock when
    // there is nothing else to do.
    const bool can_fill = free_lanes > 0 && x.more && !x.later;
    if (result_count > 0 || can_fill) {
      x.room = can_fill ? free_lanes : 0;
      x.handed_count = 0;
      x.held = busy;
      if (stream.exchange(x, busy == 0, caller)) {
        std::size_t h = 0;
        for (std::size_t l = 0; l < lane_count && h < x.handed_count; ++l) {
          LaneFile<Char>& file = files[l];
          if (file.phase != Phase::free) {
            continue;
          }
          file.handed = handed[h++];
          file.bytes = 0;
          if (has_no_path(file.handed)) {
            finish_with(file, FILECODE_E_PATH, 0, "");
            continue;
          }
          file.file = {file.handed.path, length_of(file.handed.path)};
          file.source = file.file.source();
          const filecode::platform::OpenStatus opened = file.source.open(file.source.context);
          if (opened != filecode::platform::OpenStatus::opened) {
            const FileCodeStatus why = filecode::open_failure(opened);
            finish_with(file, filecode::library::error_of(why),
                        why == FileCodeStatus::out_of_memory ? out_of_memory_cause()
                                                             : system_cause(),
                        "");
            continue;
          }
          file.phase = Phase::reading;
          lanes.start(l);
          ++busy;
        }
      }
    }
    if (busy == 0) {
      if (result_count > 0 || (x.more && !x.later)) {
        continue;
      }
      if (!x.more) {
        break;
      }
      stream.await_take(x);
      continue;
    }
    // Every busy lane gets bytes, or its padding, or hands its digest over,
    // until it has blocks to compress.
    for (std::size_t l = 0; l < lane_count; ++l) {
      LaneFile<Char>& file = files[l];
      while (file.phase != Phase::free && lanes.want(l) != Sha1Lanes::Want::run) {
        if (lanes.want(l) == Sha1Lanes::Want::digest) {
          const filecode::digest::Sha1Sum sum = lanes.finish(l);
          char code[FILECODE_CODE_SIZE];
          filecode::sha1_text(sum.data(), code);
          finish_with(file, FILECODE_OK, 0, code);
          break;
        }
        std::uint8_t* const buffer = buffers + l * piece_size;
        const filecode::platform::ReadResult got =
            file.source.read(file.source.context, {buffer, piece_size});
        if (got.status == ReadStatus::data) {
          lanes.feed(l, buffer, got.size);
          file.bytes += got.size;
        } else if (got.status == ReadStatus::end_of_file) {
          // Every byte is in: the file closes now, and its padding runs with
          // the other lanes.
          file.source.close(file.source.context);
          lanes.end(l);
          file.phase = Phase::ended;
        } else {
          const int cause = system_cause();
          file.source.close(file.source.context);
          lanes.drop(l);
          finish_with(file, FILECODE_E_READ, cause, "");
        }
      }
    }
    lanes.run();
    if ((++rounds & 15) == 0) {
      stream.heartbeat();
    }
  }
  // Whatever finished before a stop is not handed over.
  std::free(memory);
  return true;
}

// What every thread runs, the caller's included, until no path is left.
template <typename Char>
void work_on(Stream<Char>& stream, bool caller) {
  if (stream.kind() == FILECODE_SHA1 && sha1_on_lanes(stream, caller)) {
    return;
  }
  each_file_on_its_own(stream, caller);
}

template <typename Char>
void helper_main(void* stream) {
  work_on(*static_cast<Stream<Char>*>(stream), false);
}

// Runs the stream on the caller's thread and on up to wanted_threads - 1
// helpers. The array call knows its length and starts them all at once.
template <typename Char>
void run_stream(Stream<Char>& stream, bool small_stacks, bool all_at_once) {
  Helpers helpers;
  helpers.small_stacks = small_stacks;
  helpers.start = {&helper_main<Char>, &stream};
  const std::size_t room = stream.wanted_threads - 1;
  if (room > 0) {
    helpers.threads = static_cast<Thread*>(std::malloc(room * sizeof(Thread)));
    helpers.room = helpers.threads != nullptr ? room : 0;
  }
  stream.helpers = &helpers;
  while (all_at_once && start_helper(helpers)) {
  }
  work_on(stream, true);
  for (std::size_t t = 0; t < helpers.started; ++t) {
    join_thread(helpers.threads[t]);
  }
  std::free(helpers.threads);
}

std::size_t thread_count(unsigned threads) {
  const std::size_t wanted = threads == 0 ? usable_cpus() : threads;
  return wanted < max_threads ? wanted : max_threads;
}

// The caller's errno (or last error) is left as it was: the cause of any one
// file's failure means nothing for the batch.
class KeepSystemError {
 public:
  KeepSystemError() : error_(filecode::platform::save_system_error()) {}
  ~KeepSystemError() { filecode::platform::restore_system_error(error_); }
  KeepSystemError(const KeepSystemError&) = delete;
  KeepSystemError& operator=(const KeepSystemError&) = delete;

 private:
  filecode::platform::SystemError error_;
};

template <typename Char>
int file_codes_stream(int kind, typename Api<Char>::Next next, typename Api<Char>::Take take,
                      void* context, unsigned threads) {
  if (kind != FILECODE_SHA1 && kind != FILECODE_CRC64) {
    return FILECODE_E_KIND;
  }
  const KeepSystemError keep;
  Stream<Char> stream(kind, next, take, context);
  stream.wanted_threads = thread_count(threads);
  stream.fair_shares = true;
  run_stream(stream, false, false);
  return stream.stopped() ? FILECODE_E_STOPPED : FILECODE_OK;
}

// --- The array call, on the stream --------------------------------------------

template <typename Char>
struct Array {
  std::size_t count;
  const Char* const* paths;
  char (*codes)[FILECODE_CODE_SIZE];
  int* errors;
  std::size_t next = 0;

  static int give(void* context, const Char** path) {
    auto& self = *static_cast<Array*>(context);
    if (self.next == self.count) {
      return 0;
    }
    *path = self.paths[self.next++];
    return 1;
  }

  static int keep(void* context, const typename Api<Char>::Result* result) {
    if (result == nullptr) {
      return 0;  // the stream's call while large files are read: never a stop here
    }
    auto& self = *static_cast<Array*>(context);
    std::memcpy(self.codes[result->index], result->code, sizeof result->code);
    self.errors[result->index] = result->error;
    return 0;
  }
};

template <typename Char>
int file_codes(int kind, std::size_t count, const Char* const* paths,
               char (*codes)[FILECODE_CODE_SIZE], int* errors, unsigned threads) {
  if (kind != FILECODE_SHA1 && kind != FILECODE_CRC64) {
    for (std::size_t i = 0; i < count; ++i) {
      codes[i][0] = '\0';
      errors[i] = FILECODE_E_KIND;
    }
    return FILECODE_E_KIND;
  }
  if (count == 0) {
    return FILECODE_OK;
  }
  const KeepSystemError keep;
  Array<Char> array{count, paths, codes, errors};
  Stream<Char> stream(kind, &Array<Char>::give, &Array<Char>::keep, &array);
  std::size_t wanted = thread_count(threads);
  wanted = wanted < count ? wanted : count;
  stream.wanted_threads = wanted;
  stream.per_thread = (count + wanted - 1) / wanted;
  run_stream(stream, true, true);
  return FILECODE_OK;
}

}  // namespace

extern "C" {

int filecode_file_codes(int kind, size_t count, const char* const paths[],
                        char codes[][FILECODE_CODE_SIZE], int errors[],
                        unsigned threads) FILECODE_NOEXCEPT {
  return file_codes(kind, count, paths, codes, errors, threads);
}

int filecode_file_codes_stream(int kind, filecode_next_path next, filecode_take_result take,
                               void* context, unsigned threads) FILECODE_NOEXCEPT {
  return file_codes_stream<char>(kind, next, take, context, threads);
}

#if defined(_WIN32)
int filecode_file_codes_w(int kind, size_t count, const wchar_t* const paths[],
                          char codes[][FILECODE_CODE_SIZE], int errors[],
                          unsigned threads) FILECODE_NOEXCEPT {
  return file_codes(kind, count, paths, codes, errors, threads);
}

int filecode_file_codes_stream_w(int kind, filecode_next_path_w next, filecode_take_result_w take,
                                 void* context, unsigned threads) FILECODE_NOEXCEPT {
  return file_codes_stream<wchar_t>(kind, next, take, context, threads);
}
#endif

}  // extern "C"
