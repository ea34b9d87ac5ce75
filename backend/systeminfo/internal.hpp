#pragma once
// The module's inner operations, for its own files and tests.
#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::systeminfo::detail {

// The last reading seen per key, shared by concurrent requests; never pruned.
template <class K, class V>
class LastSeen {
 public:
  // Stores the new reading and gives the one it replaces.
  std::optional<V> exchange(const K& key, const V& value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, value);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V> map_;
};

// The growth of a counter since its previous reading. A counter below its previous reading was
// reset (an interface re-created, a process id reused): all it counts is new, so it is the growth.
constexpr std::uint64_t counter_delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : now;
}

// ---- metrics ----

inline constexpr std::array<std::string_view, 11> excludePrefixes = {
    "lo", "docker", "qarn-docker", "veth", "br-", "virbr", "cali", "flannel", "cni", "kube", "kelvo"};

struct MetricsCaches {
  LastSeen<std::string, hoststat::InterfaceCounters> netIOCache;
  LastSeen<std::string, hoststat::DiskCounters> diskIOCache;
};
MetricsCaches& processMetricsCaches();

std::map<std::string, hoststat::InterfaceCounters> aggregateNetIO(
    const std::vector<hoststat::InterfaceCounters>& counters);
// Leaves out every device whose name contains the name of another listed device.
void keepWholeDisks(std::map<std::string, hoststat::DiskCounters>& disks);

SystemMetrics collectMetrics(const hoststat::Roots& roots, std::chrono::milliseconds cpu_interval,
                             MetricsCaches& caches);
SystemMetrics collectMetrics();

// ---- processes ----

using IOCache = LastSeen<std::int32_t, hoststat::ProcessIO>;
IOCache& iocache();

Result<ProcessInfo> getProcessInfo(hoststat::Process& p, IOCache& cache);
// Gathers on at most `workers` threads.
Result<std::vector<ProcessInfo>> GetProcessList(const hoststat::Roots& roots, IOCache& cache, unsigned workers);
unsigned defaultWorkers();

// ---- uptime ----

// Nothing when the sum, or its count of seconds, does not fit a signed 64-bit integer.
std::optional<std::chrono::minutes> parseUptimeDuration(std::string_view duration);

// ---- sensors ----

Result<std::vector<hoststat::TemperatureSensor>> readSensors(const hoststat::Roots& roots);

}  // namespace qarn::systeminfo::detail
