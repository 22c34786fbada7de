// SHA-1 of a batch's files on many lanes. One thread keeps up to
// lane_count() files open, one a lane, each with its own 32 KiB buffer.
// Whenever a lane has used up its piece, the next piece of its file is read
// into its buffer; when its file ends, the lane's digest is the file's code
// and the lane takes the next file. The files are read in turn, each from
// start to end, so none is read twice or out of order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "digest/sha1_lanes.hpp"
#include "file_code/frame.hpp"
#include "library/error_codes.hpp"
#include "library/file_watch.hpp"
#include "library/stream.hpp"

namespace filecode::library {

// The pieces a lane reads: the frame's read size.
inline constexpr std::size_t piece_size = filecode::read_buffer_size;

template <typename Char>
struct LaneFile {
  // The file's, beside what its lane wants: open while reading, closed once
  // ended (the lane then runs its padding and gives its digest).
  enum class Phase : std::uint8_t { free, reading, ended };
  filecode::NamedFile<Char> file{nullptr, 0};
  filecode::FileSource source{};
  FileWatch<Char> watch;
  Handed<Char> handed;
  std::uint64_t bytes = 0;
  Phase phase = Phase::free;
};

// False, having touched no file, if the lanes' buffers cannot be had; the
// caller then hashes each file on its own.
template <typename Char>
bool sha1_on_lanes(Stream<Char>& stream, bool caller) {
  using Outcome = typename Api<Char>::Outcome;
  using Phase = typename LaneFile<Char>::Phase;
  digest::Sha1Lanes lanes;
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

  LaneFile<Char> files[digest::Sha1Lanes::max_lanes];
  // Finished files' results until this thread gets the lock: at most one a
  // lane, and one more for a path that failed to open.
  Outcome results[digest::Sha1Lanes::max_lanes + 1];
  std::size_t result_count = 0;
  Handed<Char> handed[digest::Sha1Lanes::max_lanes];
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
  // A code the store knew: nothing of the file was read.
  const auto known = [&](LaneFile<Char>& file, const char* code, std::uint64_t size) {
    fill_result<Char>(results[result_count++], file.handed, FILECODE_OK, 0, size, code, true);
    file.phase = Phase::free;
  };
  char known_code[FILECODE_CODE_SIZE];
  std::uint64_t known_size = 0;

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
          const std::size_t length = length_of(file.handed.path);
          file.watch = FileWatch<Char>(stream, file.handed.path, length);
          if (file.watch.known_by_path(known_code, known_size)) {
            known(file, known_code, known_size);
            continue;
          }
          file.file = {file.handed.path, length};
          file.source = file.file.source();
          const filecode::platform::OpenStatus opened = open_to_hash(file.file, stream);
          if (opened != filecode::platform::OpenStatus::opened) {
            const filecode::FileCodeStatus why = filecode::open_failure(opened);
            finish_with(file, error_of(why),
                        why == filecode::FileCodeStatus::out_of_memory ? out_of_memory_error()
                                                                       : last_error(),
                        "");
            continue;
          }
          if (file.watch.opened(file.file.file, known_code, known_size)) {
            file.source.close(file.source.context);
            known(file, known_code, known_size);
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
      while (file.phase != Phase::free && lanes.want(l) != digest::Sha1Lanes::Want::run) {
        if (lanes.want(l) == digest::Sha1Lanes::Want::digest) {
          const filecode::digest::Sha1Sum sum = lanes.finish(l);
          char code[FILECODE_CODE_SIZE];
          filecode::sha1_text(sum.data(), code);
          const int error = file.watch.finish(code);
          finish_with(file, error, 0, code);
          break;
        }
        std::uint8_t* const buffer = buffers + l * piece_size;
        const filecode::platform::ReadResult got =
            file.source.read(file.source.context, {buffer, piece_size});
        if (got.status == filecode::platform::ReadStatus::data) {
          lanes.feed(l, buffer, got.size);
          file.bytes += got.size;
        } else if (got.status == filecode::platform::ReadStatus::end_of_file) {
          // Every byte is in: the file closes now, and its padding runs with
          // the other lanes.
          file.watch.ended(file.file.file);
          file.source.close(file.source.context);
          lanes.end(l);
          file.phase = Phase::ended;
        } else {
          const int cause = last_error();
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

}  // namespace filecode::library
