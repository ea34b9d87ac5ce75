#include "backend/containers/detail/stats.hpp"
#include "libs/log/log.hpp"

namespace qarn::containers::detail {

ContainerStats compute_stats(const docker::Container& ct, const docker::Stats& sample, const LabelList& labels) {
  ContainerStats r;
  r.ContainerID = ct.Id;
  r.Name = ct.Names.empty() ? std::string() : ct.Names.front();

  // Differences in unsigned arithmetic, as the counters come; the CPU count is the previous
  // sample's, so a stream's first sample (whose previous one is empty) gives 0.
  const auto& cpu = sample.cpu_stats;
  const auto& pre = sample.precpu_stats;
  const double d_total = static_cast<double>(cpu.total_usage - pre.total_usage);
  const double d_system = static_cast<double>(cpu.system_cpu_usage - pre.system_cpu_usage);
  if (d_system > 0 && d_total > 0) r.CPUPercent = d_total / d_system * static_cast<double>(pre.online_cpus) * 100;

  r.MemUsage = static_cast<double>(sample.memory_usage);
  r.MemLimit = static_cast<double>(sample.memory_limit);
  // A container without a limit would read as infinitely full; 0/0 stays NaN and ends the watcher.
  r.MemPercent = sample.memory_limit == 0 && sample.memory_usage > 0 ? 0 : r.MemUsage / r.MemLimit * 100;

  if (const std::uint64_t n = sample.networks.size()) {
    std::uint64_t rx = 0, tx = 0;
    for (const auto& net : sample.networks) {
      rx += net.rx_bytes;
      tx += net.tx_bytes;
    }
    r.NetIO = {rx / n, tx / n};
  }

  if (const std::uint64_t m = sample.io_service_bytes_recursive.size()) {
    std::uint64_t read = 0, write = 0;
    for (const auto& e : sample.io_service_bytes_recursive) {
      if (e.op == "read") read += e.value;
      else if (e.op == "write") write += e.value;
    }
    r.BlockIO = {read / m, write / m};
  }

  r.PIDs = sample.pids_current;
  r.Label = labels;
  return r;
}

std::string fields_text(const ContainerStats& s) { return log::plain(s, true); }

}  // namespace qarn::containers::detail
