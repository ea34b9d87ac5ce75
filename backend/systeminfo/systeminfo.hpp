#pragma once
// Device metrics, processes, uptime and temperature sensors of the lab's HTTP API. The four
// handlers share one State for the whole run: byte counters of interfaces, disks and processes
// are differences against its caches of the previous reading, shared by all requests.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/systeminfo/detail/caches.hpp"
#include "libs/concurrent/concurrent.hpp"
#include "libs/errors/errors.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/json/record.hpp"
#include "libs/web/web.hpp"

namespace re2 {
class RE2;
}

namespace qarn::systeminfo {
namespace detail {
struct StateAccess;
}

struct SystemMetrics {
  std::optional<std::vector<double>> CPU;  // one element: busy percent over one second
  std::optional<hoststat::HostMemory> Memory;
  std::optional<hoststat::HostSwap> Swap;
  std::optional<std::map<std::string, hoststat::InterfaceCounters>> NetIO;
  std::optional<std::map<std::string, hoststat::DiskCounters>> DiskIO;
  std::chrono::system_clock::time_point Timestamp;  // when the collection began
};

using DiskRWItem = hoststat::IOItem;

struct ProcessInfo {
  std::int32_t PID = 0;
  std::string Name;
  double CPUPercent = 0;
  std::uint64_t MemoryUsage = 0;
  std::vector<std::string> Status;
  std::string User;  // always empty
  std::string StartTime;  // local time, "2025-03-05 14:07:09"
  std::string CommandLine;
  hoststat::ProcessIO IO;
  DiskRWItem DiskRW;  // bytes since the previous listing that saw this process id
  std::optional<hoststat::CpuTimes> CpuTime;
};

struct UptimeInfo {
  std::chrono::system_clock::time_point CurrentTime;
  double Uptime = 0;  // seconds, whole minutes
  std::int64_t Users = 0;
  double Load1Min = 0;
  double Load5Min = 0;
  double Load15Min = 0;
};

constexpr auto record_fields(std::type_identity<SystemMetrics>) {
  using R = SystemMetrics;
  return json::record("SystemMetrics", QARN_FIELD(CPU, "cpu"), QARN_FIELD(Memory, "memory"),
                      QARN_FIELD(Swap, "swap"), QARN_FIELD(NetIO, "net_io"), QARN_FIELD(DiskIO, "disk_io"),
                      QARN_FIELD(Timestamp, "timestamp"));
}

constexpr auto record_fields(std::type_identity<ProcessInfo>) {
  using R = ProcessInfo;
  return json::record("ProcessInfo", QARN_FIELD(PID, "pid"), QARN_FIELD(Name, "name"),
                      QARN_FIELD(CPUPercent, "cpuPercent"), QARN_FIELD(MemoryUsage, "memoryUsage"),
                      QARN_FIELD(Status, "status"), QARN_FIELD(User, "user"), QARN_FIELD(StartTime, "startTime"),
                      QARN_FIELD(CommandLine, "commandLine"), QARN_FIELD(IO, "io"), QARN_FIELD(DiskRW, "diskrw"),
                      QARN_FIELD(CpuTime, "cpuTime"));
}

constexpr auto record_fields(std::type_identity<UptimeInfo>) {
  using R = UptimeInfo;
  return json::record("UptimeInfo", QARN_FIELD(CurrentTime, "current_time"), QARN_FIELD(Uptime, "uptime"),
                      QARN_FIELD(Users, "users"), QARN_FIELD(Load1Min, "load_1_min"),
                      QARN_FIELD(Load5Min, "load_5_min"), QARN_FIELD(Load15Min, "load_15_min"));
}

// What the routes share for the whole run, made once at start: where the host's reports are,
// the caches of previous readings (empty at start, never pruned), the uptime pattern, and the
// worker pool that gathers process listings (one thread per CPU the process may use).
class State {
 public:
  explicit State(hoststat::Roots host_roots);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // One snapshot; lasts at least one second for the CPU sample.
  SystemMetrics collectMetrics();
  Result<std::vector<ProcessInfo>> GetProcessList();
  Result<UptimeInfo> GetUptime() const;
  Result<UptimeInfo> ParseUptime(std::string_view output) const;

 private:
  friend web::Handler sensors(State& state);
  friend struct detail::StateAccess;

  const hoststat::Roots roots_;
  detail::MetricsCaches caches_;
  detail::IOCache iocache;
  const std::unique_ptr<const re2::RE2> uptimeRegex;
  concurrent::WorkerPool pool_;
};

// The handlers hold the state by reference: it must outlive them.
// GET "/sysinfo": one snapshot; always 200.
web::Handler Info(State& state);
// GET "/sensors": the temperature sensors less the per-core "coretemp_core" ones.
web::Handler sensors(State& state);
// GET "/process": the process table, in the order in which the records were gathered.
web::Handler processes(State& state);
// GET "/uptime": the parsed output of the `uptime` command.
web::Handler uptime(State& state);

}  // namespace qarn::systeminfo
