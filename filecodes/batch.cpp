// The run's slots: path n in place n % window, which the library's window
// keeps free for it. A record (an outcome known without the library) goes
// through the library too, as a path it does not open, so that it comes
// back in its place among the files. The library calls next and take one at
// a time, never together, so nothing here needs a lock.
#include "filecodes/batch.hpp"

#include <new>
#include <vector>

namespace filecodes {

namespace {

#if defined(_WIN32)
using Result = filecode_result_w;
using Outcome = filecode_outcome_w;
#else
using Result = filecode_result;
using Outcome = filecode_outcome;
#endif

class Window {
 public:
  Window(std::size_t size, Source& source, Sink& sink)
      : slots_(size), source_(source), sink_(sink) {}

  // Nothing may be thrown through the library: memory running out in a
  // callback ends the run as a stop.
  static int next(void* context, const NativeChar** path) noexcept {
    auto& self = *static_cast<Window*>(context);
    try {
      return self.next(path);
    } catch (...) {
      self.stopped_ = self.failed_ = true;
      return 0;
    }
  }
  static int take(void* context, const Result* result) noexcept {
    auto& self = *static_cast<Window*>(context);
    if (result == nullptr) {
      // No file has ended for a while (large ones are being read): only a
      // chance to stop.
      return self.stopped_ ? 1 : 0;
    }
    try {
      return self.take(*result);
    } catch (...) {
      self.stopped_ = self.failed_ = true;
      return 1;
    }
  }

  std::size_t size() const { return slots_.size(); }
  bool stopped() const { return stopped_; }
  bool failed() const { return failed_; }

 private:
  int next(const NativeChar** path) {
    if (stopped_ || listed_) {
      return 0;
    }
    Slot& slot = slots_[given_ % slots_.size()];
    slot.clear();
    const Source::Step step = source_.next(slot, given_ == taken_);
    if (step == Source::Step::later) {
      return FILECODE_NEXT_LATER;  // asked again once a result is taken
    }
    if (step == Source::Step::end) {
      listed_ = true;
      sink_.all_listed(given_);
      return 0;
    }
    ++given_;
    if (step == Source::Step::record) {
      slot.done = true;
      *path = nullptr;  // nothing to open: the library hands it straight back
      return 1;
    }
    *path = slot.path.c_str();
    return 1;
  }

  int take(const Result& result) {
    Slot& slot = slots_[result.index % slots_.size()];
    ++taken_;
    if (!slot.done) {
      slot.error = result.error;
      slot.cause = result.cause;
      slot.size = result.size;
      static_assert(sizeof slot.code == sizeof result.code);
      for (std::size_t i = 0; i < sizeof slot.code; ++i) {
        slot.code[i] = result.code[i];
      }
      // The run asks for outcomes: every result is the start of one.
      slot.cached = reinterpret_cast<const Outcome&>(result).from_store != 0;
      slot.done = true;
    }
    if (!stopped_ && !sink_.put(slot)) {
      stopped_ = true;
    }
    return stopped_ ? 1 : 0;
  }

  std::vector<Slot> slots_;
  std::uint64_t given_ = 0;  // paths and records handed to the library
  std::uint64_t taken_ = 0;  // and back
  Source& source_;
  Sink& sink_;
  bool listed_ = false;
  bool stopped_ = false;
  bool failed_ = false;
};

}  // namespace

int run_batch(int kind, const BatchSettings& settings, Source& source, Sink& sink) {
  try {
    Window state(settings.window, source, sink);
    filecode_stream_options options{};
    options.size = sizeof options;
    options.threads = settings.threads;
    options.flags = FILECODE_OUTCOMES | (settings.ordered ? FILECODE_IN_ORDER : 0U) |
                    (settings.check_changes ? FILECODE_CHECK_CHANGES : 0U);
    options.window = state.size();
    options.store = settings.store;
    if (settings.io) {
      options.io = *settings.io;
      options.flags |= *settings.io == 0 ? FILECODE_NO_READ_AHEAD : 0U;
    }
#if defined(_WIN32)
    const int status =
        filecode_file_codes_stream_opts_w(kind, &Window::next, &Window::take, &state, &options);
#else
    const int status =
        filecode_file_codes_stream_opts(kind, &Window::next, &Window::take, &state, &options);
#endif
    if (state.failed()) {
      return FILECODE_E_NOMEM;
    }
    if (status == FILECODE_OK && state.stopped()) {
      return FILECODE_E_STOPPED;
    }
    return status;
  } catch (const std::bad_alloc&) {
    return FILECODE_E_NOMEM;
  }
}

}  // namespace filecodes
