#include <fmt/format.h>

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

void write_json(json::Writer& w, const IOItem& io) {
  w.begin_object();
  w.field("read", io.Read);
  w.field("write", io.Write);
  w.end_object();
}

void write_json(json::Writer& w, const ContainerStats& s) {
  w.begin_object();
  w.field("container_id", s.ContainerID);
  w.field("name", s.Name);
  w.field("cpu_percent", s.CPUPercent);
  w.field("mem_usage", s.MemUsage);
  w.field("mem_limit", s.MemLimit);
  w.field("mem_percent", s.MemPercent);
  w.field("net_io", s.NetIO);
  w.field("block_io", s.BlockIO);
  w.field("pids", s.PIDs);
  w.field("label", s.Label);
  w.end_object();
}

namespace {
std::string fields_text(const IOItem& io) { return fmt::format("{{Read:{} Write:{}}}", io.Read, io.Write); }
}  // namespace

std::string fields_text(const ContainerStats& s) {
  static const std::vector<std::vector<std::string>> no_labels;
  return fmt::format("{{ContainerID:{} Name:{} CPUPercent:{} MemUsage:{} MemLimit:{} MemPercent:{} NetIO:{} "
                     "BlockIO:{} PIDs:{} Label:{}}}",
                     s.ContainerID, s.Name, log::joined(s.CPUPercent), log::joined(s.MemUsage),
                     log::joined(s.MemLimit), log::joined(s.MemPercent), fields_text(s.NetIO),
                     fields_text(s.BlockIO), s.PIDs, log::joined(s.Label ? *s.Label : no_labels));
}

}  // namespace qarn::containers
