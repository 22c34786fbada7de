#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "support/held_files.hpp"
#include "support/wide.hpp"

namespace filecode::testing {

namespace {
std::atomic<unsigned> tripwire_count{0};
}

Tripwire::Tripwire(const std::string&)
    : path_("\\\\.\\pipe\\filecode-never-opened-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(tripwire_count++)) {
  const std::wstring name = utf8_to_wide(path_);
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("CreateNamedPipeW failed for " + path_);
  }
  handle_ = pipe;
}

Tripwire::~Tripwire() {
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

struct HeldForWriting::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

HeldForWriting::HeldForWriting(const std::string& path, std::string_view content)
    : impl_(std::make_unique<Impl>()) {
  const std::wstring name = utf8_to_wide(path);
  impl_->handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (impl_->handle == INVALID_HANDLE_VALUE ||
      ::WriteFile(impl_->handle, content.data(), static_cast<DWORD>(content.size()), &written,
                  nullptr) == 0 ||
      written != content.size()) {
    throw std::runtime_error("cannot write " + path);
  }
}

HeldForWriting::~HeldForWriting() {
  if (impl_->handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(impl_->handle);
  }
}

}  // namespace filecode::testing
