// The codes of many files in one call, spread over threads. Each thread takes
// whole files from one shared index, so a file is only ever read by one
// thread, from start to end, and which thread does it cannot change its code.
//
// Nothing here needs the C++ runtime: threads are the system's own, memory is
// malloc's, failures are returned values.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "digest/sha1_lanes.hpp"
#include "file_code/frame.hpp"
#include "file_code/input_file.hpp"
#include "filecode/filecode.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// More threads than this only add stacks and contention: no machine that
// reads files gets faster from them.
constexpr std::size_t max_threads = 256;

template <typename Path>
struct Batch {
  int kind;
  std::size_t count;
  const Path* const* paths;
  char (*codes)[FILECODE_CODE_SIZE];
  int* errors;
  // The most files one thread hashes at once: its share of the batch, so
  // that the first thread does not take every file of a short batch while
  // the others find nothing left.
  std::size_t share = 1;
  std::atomic<std::size_t> next{0};  // the first file no thread has taken yet

  Batch(int kind_, std::size_t count_, const Path* const* paths_,
        char (*codes_)[FILECODE_CODE_SIZE], int* errors_)
      : kind(kind_), count(count_), paths(paths_), codes(codes_), errors(errors_) {}

  // The index of a file nobody has taken, or count once all are taken.
  std::size_t take() {
    const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index < count ? index : count;
  }
};

int one_file_code(int kind, const char* path, char* code) {
  return filecode_file_code(kind, path, code);
}

#if defined(_WIN32)
int one_file_code(int kind, const wchar_t* path, char* code) {
  return filecode_file_code_w(kind, path, code);
}
#endif

// One digest stream per file, one file after another: the file-code frame
// itself, so every code is by construction what filecode_file_code gives.
template <typename Path>
void stream_each_file(Batch<Path>& batch) {
  for (std::size_t i = batch.take(); i < batch.count; i = batch.take()) {
    batch.errors[i] = one_file_code(batch.kind, batch.paths[i], batch.codes[i]);
  }
}

// --- Files, opened and read as the file-code frame does ----------------------

using filecode::platform::InputFile;
using filecode::platform::OpenStatus;
using filecode::platform::ReadStatus;

constexpr std::size_t piece_size = filecode::read_buffer_size;

template <typename Path>
int open_file(const Path* path, InputFile& file) {
  std::size_t size = 0;
  while (path[size] != 0) {
    ++size;
  }
  switch (filecode::platform::open_input_file(path, size, file)) {
    case OpenStatus::opened:
      return FILECODE_OK;
    case OpenStatus::out_of_memory:
      return FILECODE_E_NOMEM;
    case OpenStatus::cannot_open:
      break;
  }
  return FILECODE_E_OPEN;
}

// --- SHA-1 on many lanes -------------------------------------------------------
//
// One thread keeps up to lane_count() files open, one a lane, each with its
// own 32 KiB buffer. Whenever a lane has used up its piece, the next piece of
// its file is read into its buffer; when its file ends, the lane's digest is
// the file's code and the lane takes the next file. The files are read in
// turn, each from start to end, so none is read twice or out of order.

struct Lane {
  InputFile file{};       // open while busy and not ended
  std::size_t index = 0;  // the file's slot
  bool busy = false;      // the lane holds a file's message
  bool ended = false;     // the file was read to its end and closed; the padding runs
};

// Opens the next file nobody has taken in `lane`, settling every file that
// cannot be opened on the way. False once no file is left.
template <typename Path>
bool take_file(Batch<Path>& batch, Lane& lane) {
  for (std::size_t i = batch.take(); i < batch.count; i = batch.take()) {
    const Path* const path = batch.paths[i];
    batch.codes[i][0] = '\0';
    if (path == nullptr || path[0] == 0) {
      batch.errors[i] = FILECODE_E_PATH;
      continue;
    }
    const int error = open_file(path, lane.file);
    if (error != FILECODE_OK) {
      batch.errors[i] = error;
      continue;
    }
    lane.index = i;
    lane.busy = true;
    lane.ended = false;
    return true;
  }
  return false;
}

// False, having touched no file, if the lanes' buffers cannot be had; the
// caller then streams each file on its own.
template <typename Path>
bool sha1_on_lanes(Batch<Path>& batch) {
  filecode::digest::Sha1Lanes lanes;
  const std::size_t lane_count =
      lanes.lane_count() < batch.share ? lanes.lane_count() : batch.share;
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
  Lane lane_files[filecode::digest::Sha1Lanes::max_lanes];
  bool files_left = true;
  for (;;) {
    bool any_busy = false;
    for (std::size_t l = 0; l < lane_count; ++l) {
      Lane& lane = lane_files[l];
      std::uint8_t* const buffer = buffers + l * piece_size;
      // Until the lane has bytes to work on, or nothing is left to give it.
      while (lane.busy ? lanes.hungry(l) : files_left) {
        if (!lane.busy) {
          files_left = take_file(batch, lane);
          if (files_left) {
            lanes.start(l);
          }
          continue;
        }
        if (lane.ended) {
          const filecode::digest::Sha1Sum sum = lanes.finish(l);
          filecode::sha1_text(sum.data(), batch.codes[lane.index]);
          batch.errors[lane.index] = FILECODE_OK;
          lane.busy = false;
          continue;
        }
        const filecode::platform::ReadResult got =
            filecode::platform::read_input_file(lane.file, {buffer, piece_size});
        switch (got.status) {
          case ReadStatus::data:
            lanes.feed(l, buffer, got.size);
            break;
          case ReadStatus::end_of_file:
            // Every byte is in: the file closes now, and its padding runs
            // with the other lanes.
            filecode::platform::close_input_file(lane.file);
            lanes.end(l);
            lane.ended = true;
            break;
          case ReadStatus::failed:
            filecode::platform::close_input_file(lane.file);
            lanes.drop(l);
            batch.codes[lane.index][0] = '\0';
            batch.errors[lane.index] = FILECODE_E_READ;
            lane.busy = false;
            break;
        }
      }
      any_busy = any_busy || lane.busy;
    }
    if (!any_busy) {
      break;
    }
    lanes.run();
  }
  std::free(memory);
  return true;
}

// What every thread runs, the caller's included, until no file is left.
template <typename Path>
void work_on(Batch<Path>& batch) {
  if (batch.kind == FILECODE_SHA1 && sha1_on_lanes(batch)) {
    return;
  }
  stream_each_file(batch);
}

// How many CPUs this process may run on; at least 1.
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
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int cpus = CPU_COUNT(&set);
    if (cpus > 0) {
      return static_cast<std::size_t>(cpus);
    }
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
#endif
}

#if defined(_WIN32)
using Thread = HANDLE;

template <typename Path>
DWORD WINAPI thread_entry(LPVOID batch) {
  work_on(*static_cast<Batch<Path>*>(batch));
  return 0;
}

template <typename Path>
bool start_thread(Thread& thread, Batch<Path>& batch) {
  thread = ::CreateThread(nullptr, 0, thread_entry<Path>, &batch, 0, nullptr);
  return thread != nullptr;
}

void join_thread(Thread thread) {
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}
#else
using Thread = pthread_t;

template <typename Path>
void* thread_entry(void* batch) {
  work_on(*static_cast<Batch<Path>*>(batch));
  return nullptr;
}

template <typename Path>
bool start_thread(Thread& thread, Batch<Path>& batch) {
  return ::pthread_create(&thread, nullptr, thread_entry<Path>, &batch) == 0;
}

void join_thread(Thread thread) {
  ::pthread_join(thread, nullptr);
}
#endif

// Runs the batch on up to `helpers` threads of its own beside the caller's.
// A thread that does not start leaves its share to the others.
template <typename Path>
void run_batch(Batch<Path>& batch, std::size_t helpers) {
  Thread* threads = nullptr;
  if (helpers > 0) {
    threads = static_cast<Thread*>(std::malloc(helpers * sizeof(Thread)));
  }
  std::size_t started = 0;
  if (threads != nullptr) {
#if !defined(_WIN32)
    // The threads are the library's: a signal meant for the process must
    // reach one of the caller's threads, whose handlers expect it. They
    // inherit this mask, all blocked; the caller's is put back at once.
    sigset_t all;
    sigset_t callers;
    sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &callers) == 0;
#endif
    while (started < helpers && start_thread(threads[started], batch)) {
      ++started;
    }
#if !defined(_WIN32)
    if (masked) {
      ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    }
#endif
  }
  work_on(batch);
  for (std::size_t t = 0; t < started; ++t) {
    join_thread(threads[t]);
  }
  std::free(threads);
}

template <typename Path>
int file_codes(int kind, std::size_t count, const Path* const* paths,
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
  // The cause of any one file's failure means nothing for the batch, so the
  // caller's errno (or last error) is left as it was.
#if defined(_WIN32)
  const DWORD last_error = ::GetLastError();
#else
  const int saved_errno = errno;
#endif
  std::size_t wanted = threads == 0 ? usable_cpus() : threads;
  wanted = wanted < count ? wanted : count;
  wanted = wanted < max_threads ? wanted : max_threads;
  Batch<Path> batch(kind, count, paths, codes, errors);
  batch.share = (count + wanted - 1) / wanted;
  run_batch(batch, wanted - 1);
#if defined(_WIN32)
  ::SetLastError(last_error);
#else
  errno = saved_errno;
#endif
  return FILECODE_OK;
}

}  // namespace

extern "C" {

int filecode_file_codes(int kind, size_t count, const char* const paths[],
                        char codes[][FILECODE_CODE_SIZE], int errors[],
                        unsigned threads) FILECODE_NOEXCEPT {
  return file_codes(kind, count, paths, codes, errors, threads);
}

#if defined(_WIN32)
int filecode_file_codes_w(int kind, size_t count, const wchar_t* const paths[],
                          char codes[][FILECODE_CODE_SIZE], int errors[],
                          unsigned threads) FILECODE_NOEXCEPT {
  return file_codes(kind, count, paths, codes, errors, threads);
}
#endif

}  // extern "C"
