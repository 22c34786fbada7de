// Reading the input file on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_code/input_file.hpp"

namespace filecode::platform {

namespace {

class PosixInputFile final : public InputFile {
 public:
  explicit PosixInputFile(int fd) : fd_(fd) {}
  ~PosixInputFile() override { ::close(fd_); }

  ReadResult read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got > 0) {
        return {ReadStatus::data, static_cast<std::size_t>(got)};
      }
      if (got == 0) {
        return {ReadStatus::end_of_file, 0};
      }
      if (errno != EINTR) {
        return {ReadStatus::failed, 0};
      }
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return nullptr;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return nullptr;
  }
  // The descriptor must not leak if the object cannot be made.
  std::unique_ptr<InputFile> file;
  try {
    file = std::make_unique<PosixInputFile>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
#if defined(POSIX_FADV_SEQUENTIAL)
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return file;
}

}  // namespace filecode::platform
