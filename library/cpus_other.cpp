// The CPUs on a POSIX system without affinity masks or cgroups: those online.
#include <unistd.h>

#include "library/cpus.hpp"

namespace filecode::library {

std::size_t usable_cpus() noexcept {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace filecode::library
