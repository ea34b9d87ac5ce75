#pragma once
// How many CPUs the process may use (concurrent::usable_cpus), in pieces that tests can feed:
// the CPUs it may run on, and no more than its control group's CPU quota allows, rounded up (a
// container given 1.5 CPUs on a 16-core box gets 2, not 16).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qarn::concurrent::detail {

// The CPUs a quota grants: "150000 100000" (cgroup v2 cpu.max) is 1.5; "max 100000" and
// anything unreadable grant no limit.
std::optional<double> cpu_max_quota(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us ("-1": no limit).
std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us);

// The smallest CPU quota on the way from the process's control group to the root of its
// hierarchy. proc_cgroup and mountinfo are the texts of /proc/self/cgroup and
// /proc/self/mountinfo; root is put before every mount point (the file system's root, or a
// fixture tree). Version 2 first, then version 1's cpu controller.
std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                       const std::filesystem::path& root = "/");

// The affinity count, lowered to the quota rounded up; at least 1.
std::size_t usable_cpus(std::size_t affinity, std::optional<double> quota);

}  // namespace qarn::concurrent::detail
