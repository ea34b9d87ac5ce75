/*
 * Works out how many CPUs the process can use: the number in its affinity mask, lowered to the
 * tightest CPU quota set on its control group or on a group above it. The two proc texts give the
 * mount and the group, and the walk from that group up to the mount's top reads one quota per
 * directory. Version 2 is tried first, and version 1 when that yields no quota. Whatever is
 * missing or malformed counts as no quota, so the affinity then stands.
 */
#include "libs/concurrent/detail/cpus.hpp"

#include "libs/concurrent/concurrent.hpp"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

namespace qarn::concurrent::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be one number in range, so "150000\n" gives 150000, while "max",
// "1.5" and an empty text give nothing.
std::optional<long long> integer(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parts are views into `s`, whose text must outlive them. Empty parts are kept, which is why
// callers check field counts.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (auto part : s | std::views::split(by)) parts.emplace_back(part.begin(), part.end());
  return parts;
}

std::optional<double> quota_of(long long quota, long long period) {
  // Zero or a negative quota, such as version 1's -1, means no limit; the check also keeps a zero
  // period out of the division.
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, which the quota parsers turn into no
  // quota.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares whole items, so "cpu" is not found in "cpuacct,cpuset".
bool has_item(std::string_view list, std::string_view item) {
  auto items = split(list, ',');
  return std::ranges::find(items, item) != items.end();
}

// A hierarchy: where it is mounted, and the process's group in it.
struct Hierarchy {
  // Both views below point into the texts given to cgroup_cpu_quota, so a Hierarchy must not
  // outlive them.
  std::filesystem::path mount_point;
  std::string_view mount_root;  // the group the mount shows at its top
  std::string_view group;       // from /proc/self/cgroup
};

// The mount of the version 2 hierarchy (fstype "cgroup2"), or of version 1's cpu controller.
std::optional<Hierarchy> find_mount(std::string_view mountinfo, bool v2) {
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    // A varying number of optional fields comes before the "-", so the type and options are
    // counted from it. With no "-" the distance is 0 and the line is skipped.
    auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) continue;
    std::string_view fstype = dash[1], options = dash[3];
    if (v2 ? fstype != "cgroup2" : (fstype != "cgroup" || !has_item(options, "cpu"))) continue;
    return Hierarchy{std::filesystem::path(std::string(fields[4])), fields[3], {}};
  }
  return std::nullopt;
}

// The process's group: "0::/a/b" in version 2, "4:cpu,cpuacct:/a/b" in version 1.
std::optional<std::string_view> find_group(std::string_view proc_cgroup, bool v2) {
  for (auto line : split(proc_cgroup, '\n')) {
    // When the first colon is missing, `first + 1` wraps to 0 and the second search fails too; the
    // next line rejects both.
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? (line.substr(0, first) == "0" && controllers.empty()) : has_item(controllers, "cpu"))
      return trim(line.substr(second + 1));
  }
  return std::nullopt;
}

// The smallest quota from the process's group up to the top of the mount.
template <class ReadQuota>
std::optional<double> smallest_on_path(const Hierarchy& h, const std::filesystem::path& root, ReadQuota read) {
  std::string_view group = h.group;
  // Under a mount of a subtree (a container's namespace), the group is named from that subtree.
  if (h.mount_root != "/" && group.starts_with(h.mount_root)) group.remove_prefix(h.mount_root.size());
  // Appending an absolute path would replace `root`, so the leading slash is dropped here and from
  // the group below.
  std::filesystem::path top = root / h.mount_point.relative_path();
  std::filesystem::path dir = top / std::filesystem::path(std::string(group)).relative_path();
  std::optional<double> smallest;
  for (;; dir = dir.parent_path()) {
    // A parent's quota binds its children as well, so the lowest wins: 0.5 in the group and 2.5
    // above it give 0.5.
    if (auto q = read(dir); q && (!smallest || *q < *smallest)) smallest = q;
    // The top is read before the loop ends. For the group "/" `dir` starts with a trailing slash
    // and differs from `top`, so the top is read twice, with the same result. The other two
    // conditions end the walk at the file system's root.
    if (dir.lexically_normal() == top.lexically_normal() || !dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  return smallest;
}

}  // namespace

std::optional<double> cpu_max_quota(std::string_view cpu_max) {
  auto parts = split(trim(cpu_max), ' ');
  if (parts.size() != 2) return std::nullopt;
  auto quota = integer(parts[0]), period = integer(parts[1]);
  if (!quota || !period) return std::nullopt;
  return quota_of(*quota, *period);
}

std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us) {
  auto quota = integer(quota_us), period = integer(period_us);
  if (!quota || !period) return std::nullopt;
  return quota_of(*quota, *period);
}

std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                       const std::filesystem::path& root) {
  if (auto mount = find_mount(mountinfo, true)) {
    if (auto group = find_group(proc_cgroup, true)) {
      mount->group = *group;
      auto quota = smallest_on_path(*mount, root, [](const std::filesystem::path& dir) {
        return cpu_max_quota(read_file(dir / "cpu.max"));
      });
      // Without a quota here the search goes on, since on a hybrid system the cpu controller may
      // sit in version 1.
      if (quota) return quota;
    }
  }
  if (auto mount = find_mount(mountinfo, false)) {
    if (auto group = find_group(proc_cgroup, false)) {
      mount->group = *group;
      return smallest_on_path(*mount, root, [](const std::filesystem::path& dir) {
        return cfs_quota(read_file(dir / "cpu.cfs_quota_us"), read_file(dir / "cpu.cfs_period_us"));
      });
    }
  }
  return std::nullopt;
}

std::size_t usable_cpus(std::size_t affinity, std::optional<double> quota) {
  std::size_t n = affinity;
  // Rounding up turns 1.5 into 2 and 0.001 into 1; a quota above the affinity changes nothing.
  if (quota) n = std::min(n, static_cast<std::size_t>(std::ceil(*quota)));
  return std::max<std::size_t>(n, 1);
}

}  // namespace qarn::concurrent::detail

namespace qarn::concurrent {

std::size_t usable_cpus() {
  using detail::cgroup_cpu_quota;
  using detail::read_file;
  // The fallback if the affinity call fails, as it does when the kernel's mask is larger than
  // `cpu_set_t`. hardware_concurrency() may return 0, hence the floor of 1.
  std::size_t affinity = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) affinity = static_cast<std::size_t>(CPU_COUNT(&set));
  return detail::usable_cpus(affinity, cgroup_cpu_quota(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo")));
}

}  // namespace qarn::concurrent
