// How many CPUs a batch counts on Linux under a CPU quota: the cgroup reader
// on fixture trees laid out as cgroup v1 and v2 mount them, so that every
// case runs as any user, and a look at the real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "library/cpus.hpp"
#include "support/temp_dir.hpp"

namespace filecode {
namespace {

using testing::TempDir;

struct Setting {
  const char* file;  // under the fixture's root
  const char* text;
};

struct Case {
  const char* what;
  std::string membership;  // /proc/self/cgroup
  std::vector<Setting> settings;
  std::size_t limit;
};

TEST(CgroupCpuLimit, QuotasOfBothHierarchiesAndTheirAncestors) {
  const std::string deep(5000, 'd');
  const std::vector<Case> cases = {
      {"v2, no limit", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, 0},
      {"v2, 2.5 CPUs round up", "0::/a\n", {{"a/cpu.max", "250000 100000\n"}}, 3},
      {"v2, a sliver is still one CPU", "0::/a\n", {{"a/cpu.max", "1000 100000\n"}}, 1},
      {"v2, an ancestor is tighter",
       "0::/a/b/c\n",
       {{"a/b/c/cpu.max", "max 100000\n"}, {"a/cpu.max", "200000 100000\n"}},
       2},
      {"v2, the root's own", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v2, trailing slashes", "0::/a//\n", {{"a/cpu.max", "100000 100000\n"}}, 1},
      {"v2, folders out of sight", "0::/gone/a\n", {}, 0},
      {"v2, not a number", "0::/a\n", {{"a/cpu.max", "lots 100000\n"}}, 0},
      {"v2, no period", "0::/a\n", {{"a/cpu.max", "100000 0\n"}}, 0},
      {"v1, cpu with cpuacct",
       "4:cpu,cpuacct:/x\n",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "200000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, no quota",
       "4:cpu,cpuacct:/x\n",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, mounted as cpu alone",
       "4:cpuacct,cpu:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "400000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1, cpuset is not cpu",
       "3:cpuset:/x\n",
       {{"cpuset/x/cpu.cfs_quota_us", "100000\n"}, {"cpuset/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"both, the tighter wins",
       "5:cpu:/x\n0::/a\n",
       {{"cpu/x/cpu.cfs_quota_us", "300000\n"},
        {"cpu/x/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.max", "500000 100000\n"}},
       3},
      {"no line ending", "0::/a", {{"a/cpu.max", "200000 100000"}}, 2},
      {"lines that are not cgroups", "garbage\n:\n0::\n1:cpu\n0::relative\n", {}, 0},
      {"a path longer than any folder's", "0::/" + deep + "\n", {}, 0},
  };
  for (const Case& c : cases) {
    const TempDir root;
    for (const Setting& setting : c.settings) {
      const std::filesystem::path file = root.path() / setting.file;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << setting.text;
    }
    EXPECT_EQ(
        library::cgroup_cpu_limit(c.membership.data(), c.membership.size(), root.path().c_str()),
        c.limit)
        << c.what;
  }
}

TEST(CgroupCpuLimit, TheProcessCountsAtLeastOneAndNoMoreThanItMayRunOn) {
  const std::size_t cpus = library::usable_cpus();
  EXPECT_GE(cpus, 1U);
  EXPECT_LE(cpus, std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace filecode
