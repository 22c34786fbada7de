// The CPUs on Windows: the process's affinity within its processor group.
#include <windows.h>

#include "library/cpus.hpp"

namespace filecode::library {

std::size_t usable_cpus() noexcept {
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
}

}  // namespace filecode::library
