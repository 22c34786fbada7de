// A batch's files one at a time, each to its end through the file-code
// frame: every CRC-64 (which runs at memory speed on one stream), and SHA-1
// where no lanes can be had.
#pragma once

#include <cstdint>
#include <span>

#include "file_code/frame.hpp"
#include "library/error_codes.hpp"
#include "library/stream.hpp"

namespace filecode::library {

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
      const filecode::FileCode code =
          filecode::file_code(kind, {&file, &StoppableFile<Char>::open, &StoppableFile<Char>::read,
                                     &StoppableFile<Char>::close});
      const int cause =
          code.status == FileCodeStatus::out_of_memory ? out_of_memory_error() : last_error();
      fill_result<Char>(result, handed, error_of(code.status), cause, code.bytes,
                        code.digits.data());
    }
    result_count = 1;
  }
}

}  // namespace filecode::library
