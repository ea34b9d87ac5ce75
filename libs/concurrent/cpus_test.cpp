/*
 * Checks the CPU count in stages: quota texts to a number of CPUs, the search through a control
 * group hierarchy, the rounding against the affinity, and finally the real process. The search
 * runs on small directory trees from the test data, passed as the root under which the mount
 * points are looked up, so the machine's own groups play no part until the last test.
 */
#include "libs/concurrent/detail/cpus.hpp"

#include "libs/concurrent/concurrent.hpp"

#include <sched.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qarn::concurrent::detail {
namespace {

const std::string kTrees = QARN_CONCURRENT_TESTDATA "/cgroup/";

TEST(Cpus, QuotaFilesReadAsCpus) {
  struct Case {
    const char* text;
    std::optional<double> cpus;
  };
  // The first row divides quota by period, 150000 / 100000 = 1.5. The rows without a value cover
  // "max", zero or negative numbers, and texts that are not exactly two integers.
  const Case cases[] = {
      {"150000 100000\n", 1.5}, {"50000 100000", 0.5}, {"200000 50000", 4.0},
      {"max 100000\n", std::nullopt}, {"0 100000", std::nullopt}, {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt}, {"100000", std::nullopt}, {"", std::nullopt},
      {"1.5 100000", std::nullopt}, {"100000 100000 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_quota(c.text), c.cpus) << c.text;
  EXPECT_EQ(cfs_quota("150000\n", "100000\n"), 1.5);
  EXPECT_EQ(cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota("", ""), std::nullopt);  // files missing
}

TEST(Cpus, TheSmallestQuotaFromTheProcesssGroupUpToTheTopOfItsHierarchy) {
  const std::string v2 = "41 31 0:38 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
  // Both mounts have the type "cgroup"; the options after the "-" tell them apart, and the first
  // has "cpu" among them.
  const std::string v1 =
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  // A container's view: the mount shows the subtree of its group.
  const std::string v2_subtree = "41 31 0:38 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* name;
    std::string proc_cgroup, mountinfo, tree;
    std::optional<double> cpus;
  };
  // Each row joins a group, a mount table and a tree. In the hybrid row the version 2 mount is
  // found but gives no quota, so 1.5 comes from version 1. The last two "v2sub" rows reach the
  // same directory by different ways: one strips the mount's root from the group, the other has
  // the group "/" already.
  const Case cases[] = {
      {"no quota of its own, its parent's", "0::/lab.slice/lab.service\n", v2, "v2", 2.5},
      {"its own, below its parent's", "0::/lab.slice/capped.service\n", v2, "v2", 0.5},
      {"none on the way up", "0::/free.slice\n", v2, "v2", std::nullopt},
      {"a group without files", "0::/gone.slice/x.service\n", v2, "v2", std::nullopt},
      {"version 1 cpu controller", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n", v1, "v1", 1.5},
      {"hybrid: version 2 without a quota, version 1 with one",
       "4:cpu,cpuacct:/docker/abc\n0::/free.slice\n", v2 + v1, "v1", 1.5},
      {"a mount of the group's subtree", "0::/docker/abc\n", v2_subtree, "v2sub", 3.0},
      {"a cgroup namespace", "0::/\n", v2, "v2sub", 3.0},
      {"no cgroup file system", "0::/lab.slice/lab.service\n", "", "v2", std::nullopt},
      {"version 1 without a cpu controller", "5:memory:/docker/abc\n", v1, "v1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgroup_cpu_quota(c.proc_cgroup, c.mountinfo, kTrees + c.tree), c.cpus) << c.name;
}

TEST(Cpus, LoopsFollowTheAffinityLoweredToTheQuotaRoundedUp) {
  struct Case {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t loops;
  };
  // 2.01 needs a third CPU, 0.001 still gives one, a quota of 4 does not raise an affinity of 2,
  // and an affinity of 0 becomes 1.
  const Case cases[] = {
      {8, std::nullopt, 8}, {2, std::nullopt, 2}, {8, 1.5, 2},   {8, 2.0, 2}, {8, 2.01, 3},
      {8, 0.5, 1},          {8, 0.001, 1},        {2, 4.0, 2},   {1, 16.0, 1}, {0, std::nullopt, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usable_cpus(c.affinity, c.quota), c.loops) << c.affinity << " CPUs, quota " << c.quota.value_or(-1);
}

TEST(Cpus, ThisProcessCountsOnlyTheCpusItMayRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // Pinning to a CPU outside the current mask could fail, so the first one allowed is taken.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::size_t pinned = concurrent::usable_cpus();
  // The mask is restored before the checks, so that a failed one does not leave the thread pinned
  // for later tests.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  // Holds under any quota, since a positive one rounds up to at least 1.
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(concurrent::usable_cpus(), 1u);
  // The machine's own quota is unknown here, so the unpinned count is checked as a range.
  EXPECT_LE(concurrent::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace qarn::concurrent::detail
