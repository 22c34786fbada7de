// Reading the input file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_code/input_file.hpp"

namespace filecode::platform {

// An empty path or one with a NUL byte inside is refused before the system sees it, with ENOENT as
// its cause; for example "a\0b" of size 3 would otherwise open "a".
OpenStatus open_input_file(const char* path, std::size_t size, InputFile& file) noexcept {
  if (size == 0 || std::memchr(path, '\0', size) != nullptr) {
    errno = ENOENT;
    return OpenStatus::cannot_open;
  }
  int fd = -1;
  // The open is retried only while a signal interrupts it; O_CLOEXEC keeps the descriptor out of
  // programs started by exec, and O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return OpenStatus::cannot_open;
  }
#if defined(POSIX_FADV_SEQUENTIAL)
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // returns its error, errno untouched
#endif
  // The caller's InputFile is written only on success.
  file.fd = fd;
  return OpenStatus::opened;
}

ReadResult read_input_file(InputFile file, std::span<std::uint8_t> buffer) noexcept {
  // Only EINTR repeats the loop; a short positive count is returned as data, and the caller reads
  // again.
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got > 0) {
      return {ReadStatus::data, static_cast<std::size_t>(got)};
    }
    // Zero is end of file; an empty buffer also gives end_of_file.
    if (got == 0) {
      return {ReadStatus::end_of_file, 0};
    }
    if (errno != EINTR) {
      return {ReadStatus::failed, 0};
    }
  }
}

void close_input_file(InputFile file) noexcept {
  // errno is kept across the close so that a failing close cannot replace the cause a caller is
  // about to report.
  const SystemError error = save_system_error();
  ::close(file.fd);
  restore_system_error(error);
}

namespace {

std::int64_t nanoseconds(const timespec& at) {
  // For example, 1 s and 5 ns give 1000000005.
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

void facts_from(const struct stat& status, FileFacts& facts) {
  facts.device = static_cast<std::uint64_t>(status.st_dev);
  facts.inode = static_cast<std::uint64_t>(status.st_ino);
  facts.size = static_cast<std::uint64_t>(status.st_size);
#if defined(__APPLE__)
  facts.mtime_ns = nanoseconds(status.st_mtimespec);
  facts.ctime_ns = nanoseconds(status.st_ctimespec);
#else
  facts.mtime_ns = nanoseconds(status.st_mtim);
  facts.ctime_ns = nanoseconds(status.st_ctim);
#endif
  // Only S_ISREG counts; pipes, devices and directories are not regular.
  facts.regular = S_ISREG(status.st_mode);
}

}  // namespace

bool read_facts(InputFile file, FileFacts& facts) noexcept {
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) {
    return false;
  }
  facts_from(status, facts);
  return true;
}

bool read_facts(const char* path, std::size_t size, FileFacts& facts) noexcept {
  // Refused as open_input_file refuses, but errno is left alone: the open that follows reports the
  // cause.
  if (size == 0 || std::memchr(path, '\0', size) != nullptr) {
    return false;
  }
  struct stat status {};
  if (::stat(path, &status) != 0) {
    return false;
  }
  facts_from(status, facts);
  return true;
}

SystemError save_system_error() noexcept {
  return {errno};
}

void restore_system_error(SystemError error) noexcept {
  errno = error.errno_value;
}

}  // namespace filecode::platform
