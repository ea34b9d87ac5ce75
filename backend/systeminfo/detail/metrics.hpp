#pragma once
// The steps of one GET "/sysinfo" snapshot.
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/systeminfo/detail/caches.hpp"
#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::systeminfo::detail {

inline constexpr std::array<std::string_view, 11> excludePrefixes = {
    "lo", "docker", "qarn-docker", "veth", "br-", "virbr", "cali", "flannel", "cni", "kube", "kelvo"};

std::map<std::string, hoststat::InterfaceCounters> aggregateNetIO(
    const std::vector<hoststat::InterfaceCounters>& counters);

// Leaves out every device whose name contains the name of another listed device.
void keep_whole_disks(std::map<std::string, hoststat::DiskCounters>& disks);

// The CPU sample lasts cpu_interval; the route's is one second.
SystemMetrics collectMetrics(const hoststat::Roots& roots, std::chrono::milliseconds cpu_interval,
                             MetricsCaches& caches);

}  // namespace qarn::systeminfo::detail
