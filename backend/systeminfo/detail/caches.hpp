#pragma once
// The readings a route keeps from one request to the next, to give differences.
#include <cstdint>
#include <string>

#include "libs/concurrent/concurrent.hpp"
#include "libs/hoststat/hoststat.hpp"

namespace qarn::systeminfo::detail {

// The growth of a counter since its previous reading. A counter below its previous reading was
// reset (an interface re-created, a process id reused): all it counts is new, so it is the growth.
constexpr std::uint64_t counter_delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : now;
}

// GET "/sysinfo": the raw counters per interface and per block device.
struct MetricsCaches {
  concurrent::Map<std::string, hoststat::InterfaceCounters> netIOCache;
  concurrent::Map<std::string, hoststat::DiskCounters> diskIOCache;
};

// GET "/process": the IO counters per process id; never pruned.
using IOCache = concurrent::Map<std::int32_t, hoststat::ProcessIO>;

}  // namespace qarn::systeminfo::detail
