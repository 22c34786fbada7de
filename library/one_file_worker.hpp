// A batch's files one at a time, each to its end through the file-code
// frame: every CRC-64 (which runs at memory speed on one stream), and SHA-1
// where no lanes can be had.
#pragma once

#include <cstdint>
#include <span>

#include "file_code/frame.hpp"
#include "library/error_codes.hpp"
#include "library/file_watch.hpp"
#include "library/stream.hpp"

namespace filecode::library {

// A file by its name, opened before the frame gets it (the store may know
// its code once its facts are read), whose reads fail once the batch is
// stopped, so that a stop does not wait for a large file's end.
template <typename Char>
struct StoppableFile {
  filecode::NamedFile<Char> file;
  Stream<Char>* stream;
  FileWatch<Char>* watch;
  unsigned reads = 0;
  bool open = false;

  static filecode::platform::OpenStatus already_open(void* /*context*/) noexcept {
    return filecode::platform::OpenStatus::opened;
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
    const filecode::platform::ReadResult got = self.file.source().read(&self.file, buffer);
    if (got.status == filecode::platform::ReadStatus::end_of_file) {
      self.watch->ended(self.file.file);
    }
    return got;
  }
  static void close(void* context) noexcept {
    auto& self = *static_cast<StoppableFile*>(context);
    if (self.open) {
      self.file.source().close(&self.file);
      self.open = false;
    }
  }
};

template <typename Char>
void each_file_on_its_own(Stream<Char>& stream, bool caller) {
  using Outcome = typename Api<Char>::Outcome;
  const filecode::CodeKind kind =
      stream.kind() == FILECODE_SHA1 ? filecode::CodeKind::sha1 : filecode::CodeKind::crc64;
  Outcome result{};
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
    result_count = 1;
    if (has_no_path(handed)) {
      fill_result<Char>(result, handed, FILECODE_E_PATH, 0, 0, "");
      continue;
    }
    const std::size_t length = length_of(handed.path);
    FileWatch<Char> watch(stream, handed.path, length);
    char known[FILECODE_CODE_SIZE];
    std::uint64_t known_size = 0;
    if (watch.known_by_path(known, known_size)) {
      fill_result<Char>(result, handed, FILECODE_OK, 0, known_size, known, true);
      continue;
    }
    StoppableFile<Char> file{{handed.path, length}, &stream, &watch};
    const filecode::platform::OpenStatus opened = open_to_hash(file.file, stream);
    if (opened != filecode::platform::OpenStatus::opened) {
      const FileCodeStatus why = filecode::open_failure(opened);
      fill_result<Char>(result, handed, error_of(why),
                        why == FileCodeStatus::out_of_memory ? out_of_memory_error() : last_error(),
                        0, "");
      continue;
    }
    file.open = true;
    if (watch.opened(file.file.file, known, known_size)) {
      StoppableFile<Char>::close(&file);
      fill_result<Char>(result, handed, FILECODE_OK, 0, known_size, known, true);
      continue;
    }
    const filecode::FileCode code =
        filecode::file_code(kind, {&file, &StoppableFile<Char>::already_open,
                                   &StoppableFile<Char>::read, &StoppableFile<Char>::close});
    const int cause =
        code.status == FileCodeStatus::out_of_memory ? out_of_memory_error() : last_error();
    StoppableFile<Char>::close(&file);  // where the frame had no buffer to read into
    const int error = code.status == FileCodeStatus::ok ? watch.finish(code.digits.data())
                                                        : error_of(code.status);
    fill_result<Char>(result, handed, error, error == FILECODE_E_CHANGED ? 0 : cause, code.bytes,
                      code.digits.data());
  }
}

}  // namespace filecode::library
