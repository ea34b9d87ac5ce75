#pragma once
// The readings a route keeps from one request to the next, to give differences.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "libs/hoststat/hoststat.hpp"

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

// GET "/sysinfo": the raw counters per interface and per block device.
struct MetricsCaches {
  LastSeen<std::string, hoststat::InterfaceCounters> netIOCache;
  LastSeen<std::string, hoststat::DiskCounters> diskIOCache;
};

// GET "/process": the IO counters per process id.
using IOCache = LastSeen<std::int32_t, hoststat::ProcessIO>;

}  // namespace qarn::systeminfo::detail
