#pragma once
// Device metrics, processes, uptime and temperature sensors of the lab's HTTP API.
//
// The start-up mounts the handlers itself, in its fixed order:
//   engine.get("/sysinfo", systeminfo::Info);
//   engine.get("/sensors", systeminfo::Sensors);
//   engine.get("/process", systeminfo::Processes);
//   engine.get("/uptime", systeminfo::Uptime);
// Byte counters of interfaces, disks and processes are differences against process-wide caches
// of the previous reading, shared by all requests.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/json/json.hpp"
#include "libs/web/web.hpp"

namespace qarn::systeminfo {

struct SystemMetrics {
  std::optional<std::vector<double>> CPU;  // one element: busy percent over one second
  std::optional<hoststat::HostMemory> Memory;
  std::optional<hoststat::HostSwap> Swap;
  std::optional<std::map<std::string, hoststat::InterfaceCounters>> NetIO;
  std::optional<std::map<std::string, hoststat::DiskCounters>> DiskIO;
  std::chrono::system_clock::time_point Timestamp;  // when the collection began
};

struct DiskRWItem {
  std::uint64_t Read = 0;
  std::uint64_t Write = 0;
};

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

void write_json(json::Writer& w, const SystemMetrics& m);
void write_json(json::Writer& w, const DiskRWItem& d);
void write_json(json::Writer& w, const ProcessInfo& p);
void write_json(json::Writer& w, const UptimeInfo& u);

// GET "/sysinfo": one snapshot; lasts at least one second for the CPU sample; always 200.
void Info(web::Context& c);
// GET "/sensors": the temperature sensors less the per-core "coretemp_core" ones.
void Sensors(web::Context& c);
// GET "/process": the process table, in the order in which the records were gathered.
void Processes(web::Context& c);
// GET "/uptime": the parsed output of the `uptime` command.
void Uptime(web::Context& c);

Result<std::vector<ProcessInfo>> GetProcessList();
Result<UptimeInfo> GetUptime();
Result<UptimeInfo> ParseUptime(std::string_view output);

}  // namespace qarn::systeminfo
