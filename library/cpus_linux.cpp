// The CPUs on Linux: the affinity mask, then the cgroups' CPU quota, which a
// container's runtime sets where it does not pin the CPUs themselves.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "library/cpus.hpp"

namespace filecode::library {

namespace {

// A small file of /proc or /sys, NUL-terminated; 0 if it cannot be read.
std::size_t read_small_file(const char* path, char* text, std::size_t room) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return 0;
  }
  std::size_t size = 0;
  while (size + 1 < room) {
    const ssize_t got = ::read(fd, text + size, room - 1 - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  text[size] = '\0';
  return size;
}

bool parse_number(const char*& at, std::uint64_t& value) {
  if (*at < '0' || *at > '9') {
    return false;
  }
  value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (value > (UINT64_MAX - 9) / 10) {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  return true;
}

// Whole CPUs for a quota of CPU time per period, rounded up; 0: no limit.
std::size_t cpus_of(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) {
    return 0;
  }
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus == 0 ? 1 : static_cast<std::size_t>(cpus);
}

// Room for a cgroup folder's path and the name of a file in it.
constexpr std::size_t path_room = 4200;
constexpr std::size_t file_name_room = 32;

// The limit a cgroup folder, the first `length` chars of `path`, sets:
// cgroup v2's cpu.max ("quota period", or "max period" for none), or cgroup
// v1's cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
std::size_t folder_limit(char* path, std::size_t length, bool unified) {
  char text[64];
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (unified) {
    std::memcpy(path + length, "/cpu.max", sizeof "/cpu.max");
    const char* at = text;
    if (read_small_file(path, text, sizeof text) == 0 || !parse_number(at, quota) || *at++ != ' ' ||
        !parse_number(at, period)) {
      return 0;
    }
    return cpus_of(quota, period);
  }
  std::memcpy(path + length, "/cpu.cfs_quota_us", sizeof "/cpu.cfs_quota_us");
  const char* at = text;
  if (read_small_file(path, text, sizeof text) == 0 || !parse_number(at, quota)) {
    return 0;
  }
  std::memcpy(path + length, "/cpu.cfs_period_us", sizeof "/cpu.cfs_period_us");
  at = text;
  if (read_small_file(path, text, sizeof text) == 0 || !parse_number(at, period)) {
    return 0;
  }
  return cpus_of(quota, period);
}

// The tightest limit of the cgroup `relative` under the hierarchy mounted at
// base (`base_size` chars) and of its ancestors, as far as they can be read
// from here: inside a container the folders above its own may be out of
// sight, and its own may show as the root.
std::size_t hierarchy_limit(const char* base, std::size_t base_size, const char* relative,
                            std::size_t relative_size, bool unified) {
  char path[path_room];
  if (base_size + relative_size + file_name_room > sizeof path) {
    return 0;
  }
  std::memcpy(path, base, base_size);
  const std::size_t root = base_size;
  std::memcpy(path + root, relative, relative_size);
  std::size_t length = root + relative_size;
  while (length > root && path[length - 1] == '/') {
    --length;
  }
  std::size_t limit = 0;
  for (;;) {
    const std::size_t here = folder_limit(path, length, unified);
    if (here > 0 && (limit == 0 || here < limit)) {
      limit = here;
    }
    if (length == root) {
      return limit;
    }
    while (length > root && path[length - 1] != '/') {
      --length;
    }
    while (length > root && path[length - 1] == '/') {
      --length;
    }
  }
}

const char* find(const char* from, const char* to, char c) {
  for (; from < to; ++from) {
    if (*from == c) {
      return from;
    }
  }
  return nullptr;
}

bool names_cpu(const char* controllers, const char* end) {
  for (const char* c = controllers; c < end;) {
    const char* comma = find(c, end, ',');
    const char* word_end = comma != nullptr ? comma : end;
    if (word_end - c == 3 && std::strncmp(c, "cpu", 3) == 0) {
      return true;
    }
    c = word_end + 1;
  }
  return false;
}

}  // namespace

std::size_t cgroup_cpu_limit(const char* membership, std::size_t size, const char* root) noexcept {
  const std::size_t root_size = std::strlen(root);
  if (root_size + file_name_room > path_room) {
    return 0;
  }
  std::size_t limit = 0;
  const auto tighten = [&limit](std::size_t found) {
    if (found > 0 && (limit == 0 || found < limit)) {
      limit = found;
    }
  };
  // Lines of "hierarchy-id:controllers:path"; the unified one is "0::path".
  const char* const text_end = membership + size;
  for (const char* line = membership; line < text_end;) {
    const char* end = find(line, text_end, '\n');
    if (end == nullptr) {
      end = text_end;
    }
    const char* first = find(line, end, ':');
    const char* second = first != nullptr ? find(first + 1, end, ':') : nullptr;
    if (second != nullptr && second + 1 < end && second[1] == '/') {
      const auto controllers = static_cast<std::size_t>(second - first - 1);
      const char* relative = second + 1;
      const auto relative_size = static_cast<std::size_t>(end - relative);
      if (controllers == 0 && first - line == 1 && line[0] == '0') {
        tighten(hierarchy_limit(root, root_size, relative, relative_size, true));
      } else if (names_cpu(first + 1, second) && root_size + 1 + controllers < path_room) {
        // v1: a hierarchy whose controllers include "cpu", mounted by the
        // name of its controllers, or by "cpu" alone with the others linked.
        char base[path_room];
        std::memcpy(base, root, root_size + 1);
        base[root_size] = '/';
        std::memcpy(base + root_size + 1, first + 1, controllers);
        base[root_size + 1 + controllers] = '\0';
        std::size_t found =
            hierarchy_limit(base, root_size + 1 + controllers, relative, relative_size, false);
        if (found == 0) {
          std::memcpy(base + root_size + 1, "cpu", sizeof "cpu");
          found = hierarchy_limit(base, root_size + 4, relative, relative_size, false);
        }
        tighten(found);
      }
    }
    line = end + 1;
  }
  return limit;
}

std::size_t usable_cpus() noexcept {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  if (cpus == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  char membership[4096];
  const std::size_t size = read_small_file("/proc/self/cgroup", membership, sizeof membership);
  const std::size_t quota = cgroup_cpu_limit(membership, size, "/sys/fs/cgroup");
  if (quota > 0 && quota < cpus) {
    cpus = quota;
  }
  return cpus;
}

}  // namespace filecode::library
