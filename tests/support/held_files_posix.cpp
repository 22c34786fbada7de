#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/held_files.hpp"

namespace filecode::testing {

Tripwire::Tripwire(const std::string& directory) : path_(directory + "/never-opened") {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed for " + path_);
  }
}

Tripwire::~Tripwire() {
  ::unlink(path_.c_str());
}

struct HeldForWriting::Impl {
  int fd = -1;
};

HeldForWriting::HeldForWriting(const std::string& path, std::string_view content)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (impl_->fd < 0 ||
      ::write(impl_->fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("cannot write " + path);
  }
}

HeldForWriting::~HeldForWriting() {
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
  }
}

}  // namespace filecode::testing
