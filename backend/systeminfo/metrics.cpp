// GET "/sysinfo": one snapshot of CPU, memory, swap, interfaces and disks.
#include <algorithm>

#include "backend/systeminfo/detail/metrics.hpp"

namespace qarn::systeminfo {
namespace detail {

std::map<std::string, hoststat::InterfaceCounters> aggregateNetIO(
    const std::vector<hoststat::InterfaceCounters>& counters) {
  std::map<std::string, hoststat::InterfaceCounters> out;
  for (const auto& c : counters) {
    bool excluded = std::any_of(excludePrefixes.begin(), excludePrefixes.end(),
                                [&](std::string_view prefix) { return c.name.starts_with(prefix); });
    // Matching is by prefix alone, so "lobby" goes with "lo", while "br0" stays because the listed
    // prefix is "br-". When a name occurs twice the later entry wins.
    if (!excluded) out.insert_or_assign(c.name, c);
  }
  return out;
}

void keep_whole_disks(std::map<std::string, hoststat::DiskCounters>& disks) {
  // These views point into the map's keys, so nothing may be erased until both loops are done; the
  // names to remove are copied for the same reason.
  std::vector<std::string_view> listed;
  listed.reserve(disks.size());
  for (const auto& [name, _] : disks) listed.push_back(name);
  // Judged against every listed name, so the result does not depend on the order of removal.
  std::vector<std::string> parts;
  for (const auto& name : listed) {
    for (const auto& other : listed) {
      // The length test keeps a name from matching itself. "sda1" contains "sda" and goes; "dm-10"
      // also goes when "dm-1" is listed.
      if (other.size() < name.size() && name.find(other) != std::string_view::npos) {
        parts.emplace_back(name);
        break;
      }
    }
  }
  for (const auto& p : parts) disks.erase(p);
}

// Each reading stands alone: one that fails leaves its own field unset and the others are still
// taken.
SystemMetrics collectMetrics(const hoststat::Roots& roots, std::chrono::milliseconds cpu_interval,
                             MetricsCaches& caches) {
  SystemMetrics m;
  m.Timestamp = std::chrono::system_clock::now();
  if (auto cpu = hoststat::cpu_percent(roots, cpu_interval)) m.CPU = std::vector<double>{*cpu};
  if (auto mem = hoststat::memory(roots)) m.Memory = std::move(*mem);
  if (auto sw = hoststat::swap(roots)) m.Swap = std::move(*sw);

  if (auto net = hoststat::net_io(roots)) {
    auto kept = aggregateNetIO(*net);
    for (auto& [name, c] : kept) {
      // The raw counters must reach the cache before the fields are overwritten, or the next
      // request would subtract from a difference. Receive counts of 1000 and then 1500 give 0 and
      // then 500. Packet and error counts stay cumulative.
      auto before = caches.netIOCache.exchange(name, c);
      c.bytes_sent = before ? counter_delta(c.bytes_sent, before->bytes_sent) : 0;
      c.bytes_recv = before ? counter_delta(c.bytes_recv, before->bytes_recv) : 0;
    }
    m.NetIO = std::move(kept);
  }

  if (auto disks = hoststat::disk_io(roots)) {
    for (auto& [name, d] : *disks) {
      auto before = caches.diskIOCache.exchange(name, d);
      d.read_bytes = before ? counter_delta(d.read_bytes, before->read_bytes) : 0;
      d.write_bytes = before ? counter_delta(d.write_bytes, before->write_bytes) : 0;
    }
    // Partitions are dropped only after the loop, so their counters are cached as well.
    keep_whole_disks(*disks);
    m.DiskIO = std::move(*disks);
  }
  return m;
}

}  // namespace detail

SystemMetrics State::collectMetrics() { return detail::collectMetrics(roots_, std::chrono::seconds(1), caches_); }

// The handler holds a reference, so the State must outlive the engine that serves it.
web::Handler Info(State& state) {
  return [&state](web::Context& c) { c.json(200, state.collectMetrics()); };
}

}  // namespace qarn::systeminfo
