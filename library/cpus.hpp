// How many CPUs a batch may keep busy: those the process may run on, and no
// more than its CPU quota lets run at once; at least 1. One implementation
// per OS (cpus_linux.cpp, cpus_windows.cpp, cpus_other.cpp).
#pragma once

#include <cstddef>

namespace filecode::library {

std::size_t usable_cpus() noexcept;

#if defined(__linux__)
// The CPUs' worth of time that cgroups allow, rounded up: the tightest limit
// of cgroup v2's cpu.max and of cgroup v1's cpu.cfs_quota_us and
// cpu.cfs_period_us, over every cgroup that `membership` (the text of
// /proc/self/cgroup, `size` bytes) names and over their ancestors, as far as
// their folders can be read under `root` (/sys/fs/cgroup). 0 where nothing
// limits, or nothing can be read.
std::size_t cgroup_cpu_limit(const char* membership, std::size_t size, const char* root) noexcept;
#endif

}  // namespace filecode::library
