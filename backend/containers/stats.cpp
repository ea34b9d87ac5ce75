#include "backend/containers/containers.hpp"
#include "libs/log/log.hpp"

namespace qarn::containers {

ContainerStats computeStats(const docker::Container& ct, const docker::Stats& sample, const LabelList& labels) {
  ContainerStats r;
  r.ContainerID = ct.Id;
  r.Name = ct.Names.empty() ? std::string() : ct.Names.front();

  // Differences in unsigned arithmetic, as the counters come; the CPU count is the previous
  // sample's, so a stream's first sample (whose previous one is empty) gives 0.
  const auto& cpu = sample.CpuStats;
  const auto& pre = sample.PreCpuStats;
  const double dTotal = static_cast<double>(cpu.TotalUsage - pre.TotalUsage);
  const double dSystem = static_cast<double>(cpu.SystemUsage - pre.SystemUsage);
  if (dSystem > 0 && dTotal > 0) r.CPUPercent = dTotal / dSystem * static_cast<double>(pre.OnlineCPUs) * 100;

  r.MemUsage = static_cast<double>(sample.MemoryUsage);
  r.MemLimit = static_cast<double>(sample.MemoryLimit);
  // A container without a limit would read as infinitely full; 0/0 stays NaN and ends the watcher.
  r.MemPercent = sample.MemoryLimit == 0 && sample.MemoryUsage > 0 ? 0 : r.MemUsage / r.MemLimit * 100;

  if (const std::uint64_t n = sample.Networks.size()) {
    std::uint64_t rx = 0, tx = 0;
    for (const auto& net : sample.Networks) {
      rx += net.RxBytes;
      tx += net.TxBytes;
    }
    r.NetIO = {rx / n, tx / n};
  }

  if (const std::uint64_t m = sample.IoServiceBytesRecursive.size()) {
    std::uint64_t read = 0, write = 0;
    for (const auto& e : sample.IoServiceBytesRecursive) {
      if (e.Op == "read") read += e.Value;
      else if (e.Op == "write") write += e.Value;
    }
    r.BlockIO = {read / m, write / m};
  }

  r.PIDs = sample.PidsCurrent;
  r.Label = labels;
  return r;
}

std::string fields_text(const ContainerStats& s) { return log::plain(s, true); }

}  // namespace qarn::containers
