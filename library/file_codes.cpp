// The entry points of the batch: the streamed batch with its options, the
// array call on top of it, and how many threads each gets. Paths come from
// the caller's `next` while the batch runs, and each file's outcome goes to
// its `take` as the file ends (or, asked for, in the order of the paths, see
// in_order.hpp). Each thread takes whole files, so a file is only ever read
// by one thread, from start to end, and which thread does it cannot change
// its code.
//
// Nothing here needs the C++ runtime: threads and locks are the system's own
// (system.hpp), memory is malloc's, failures are returned values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_code/input_file.hpp"
#include "filecode/filecode.h"
#include "library/cpus.hpp"
#include "library/in_order.hpp"
#include "library/lane_feeder.hpp"
#include "library/one_file_worker.hpp"
#include "library/read_ahead.hpp"
#include "library/stream.hpp"
#include "library/system.hpp"

#if defined(_WIN32)
namespace filecode::library {

template <>
struct Api<wchar_t> {
  using Result = filecode_result_w;
  using Outcome = filecode_outcome_w;
  using Next = filecode_next_path_w;
  using Take = filecode_take_result_w;
};

}  // namespace filecode::library
#endif

namespace {

using namespace filecode::library;

// More threads than this only add stacks and contention: no machine that
// reads files gets faster from them.
constexpr std::size_t max_threads = 256;

// The window of an ordered batch that names none: enough for every lane of
// every thread several times over, so that a large file at its head leaves
// the other threads work for a while; some 650 KiB of held results.
constexpr std::size_t default_window = 8192;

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
  helpers.main = &helper_main<Char>;
  helpers.argument = &stream;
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

// --- The streamed batch, and its options -----------------------------------------

constexpr unsigned known_flags =
    FILECODE_IN_ORDER | FILECODE_CHECK_CHANGES | FILECODE_OUTCOMES | FILECODE_NO_READ_AHEAD;

// The files read ahead that need no knob: enough requests in flight to keep
// a disk or a network file system busy.
constexpr std::size_t default_read_ahead = 256;

// The caller's options as this library knows them: the fields its `size`
// covers, zero beyond. A caller built against a later header may pass a
// larger struct; what this library does not know must then be zero, or the
// batch would silently do less than asked.
bool read_options(const filecode_stream_options* given, filecode_stream_options& options) {
  options = filecode_stream_options{};
  if (given == nullptr) {
    return true;
  }
  const std::size_t size = given->size;
  if (size < sizeof given->size) {
    return false;
  }
  const auto* const bytes = reinterpret_cast<const unsigned char*>(given);
  for (std::size_t i = sizeof options; i < size; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  std::memcpy(&options, given, size < sizeof options ? size : sizeof options);
  options.size = sizeof options;
  return (options.flags & ~known_flags) == 0;
}

template <typename Char>
int file_codes_stream(int kind, typename Api<Char>::Next next, typename Api<Char>::Take take,
                      void* context, const filecode_stream_options* given) {
  filecode_stream_options options;
  if (!read_options(given, options)) {
    return FILECODE_E_OPTIONS;
  }
  if (kind != FILECODE_SHA1 && kind != FILECODE_CRC64) {
    return FILECODE_E_KIND;
  }
  const KeepSystemError keep;
  const bool ordered = (options.flags & FILECODE_IN_ORDER) != 0;
  const std::size_t threads = thread_count(options.threads);
  std::size_t window = options.window;
  if (window == 0 && ordered) {
    window = default_window;
  }
  InOrder<Char> in_order(ordered, window, next, take, context);
  if (window > 0) {
    if (!in_order.allocate()) {
      return FILECODE_E_NOMEM;
    }
    next = &InOrder<Char>::next;
    take = &InOrder<Char>::take;
    context = &in_order;
  }
  const std::size_t depth = options.io != 0 ? options.io : default_read_ahead;
  // A thread for every two files ahead, and no more than a sixteenth of the
  // descriptors the process may have, so that a low limit leaves the
  // hashing threads theirs.
  std::size_t fetchers = (depth + 1) / 2;
  const std::size_t descriptor_share = descriptors_allowed() / 16;
  fetchers = fetchers < descriptor_share ? fetchers : descriptor_share;
  ReadAhead<Char> ahead(kind, options.store, depth, fetchers, next, take, context);
  const bool reads_ahead = (options.flags & FILECODE_NO_READ_AHEAD) == 0 && fetchers > 0 &&
                           fetches_ahead() && ahead.allocate();
  if (reads_ahead) {
    next = &ReadAhead<Char>::next;
    take = &ReadAhead<Char>::take;
    context = &ahead;
  }
  Stream<Char> stream(kind, next, take, context);
  stream.wanted_threads = threads;
  stream.fair_shares = true;
  stream.check_changes = (options.flags & FILECODE_CHECK_CHANGES) != 0;
  stream.store = options.store;
  stream.reads_ahead = reads_ahead;
  run_stream(stream, false, false);
  return stream.stopped() ? FILECODE_E_STOPPED : FILECODE_OK;
}

template <typename Char>
int file_codes_stream(int kind, typename Api<Char>::Next next, typename Api<Char>::Take take,
                      void* context, unsigned threads) {
  filecode_stream_options options{};
  options.size = sizeof options;
  options.threads = threads;
  options.flags = FILECODE_NO_READ_AHEAD;  // no more files out than the threads hash
  return file_codes_stream<Char>(kind, next, take, context, &options);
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

int filecode_file_codes_stream_opts(int kind, filecode_next_path next, filecode_take_result take,
                                    void* context,
                                    const filecode_stream_options* options) FILECODE_NOEXCEPT {
  return file_codes_stream<char>(kind, next, take, context, options);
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

int filecode_file_codes_stream_opts_w(int kind, filecode_next_path_w next,
                                      filecode_take_result_w take, void* context,
                                      const filecode_stream_options* options) FILECODE_NOEXCEPT {
  return file_codes_stream<wchar_t>(kind, next, take, context, options);
}
#endif

}  // extern "C"
