// GET "/process": the process table, gathered on the State's worker pool.
#include <time.h>

#include <mutex>

#include "backend/systeminfo/detail/process.hpp"
#include "libs/log/log.hpp"

namespace qarn::systeminfo {
namespace detail {
namespace {

// The division drops the milliseconds. The time is shown in the server's local zone; localtime_r
// fills a local struct, which matters because several threads may be here at once.
std::string local_seconds(std::int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

Error step_error(std::string_view what, const Error& cause) { return Error::wrap(std::string(what), cause); }

}  // namespace

// CPU times, name and CPU percentage are optional: a failure is logged and the field keeps its
// default. Any later failure ends the record, and GetProcessList then leaves the process out.
Result<ProcessInfo> getProcessInfo(hoststat::Process& p, IOCache& cache) {
  ProcessInfo info;
  if (auto t = p.times()) info.CpuTime = *t;
  else log::error(step_error("failed to get process cpu times: ", t.error()).message());
  info.PID = p.pid();
  if (auto name = p.name()) info.Name = std::move(*name);
  else log::error(step_error("failed to get process name: ", name.error()).message());
  if (auto cpu = p.cpu_percent()) info.CPUPercent = *cpu;
  else log::error(step_error("failed to get CPU percent: ", cpu.error()).message());

  auto rss = p.memory_rss();
  if (!rss) return fail(step_error("failed to get memory info: ", rss.error()));
  info.MemoryUsage = *rss;
  auto status = p.status();
  if (!status) return fail(step_error("failed to get process status: ", status.error()));
  info.Status = {std::move(*status)};
  auto created = p.create_time_ms();
  if (!created) return fail(step_error("failed to get create time: ", created.error()));
  info.StartTime = local_seconds(*created);
  auto cmdline = p.command_line();
  if (!cmdline) return fail(step_error("failed to get command line: ", cmdline.error()));
  info.CommandLine = std::move(*cmdline);
  auto io = p.io();
  if (!io) return fail(step_error("failed to get io counters: ", io.error()));
  info.IO = *io;

  // The exchange comes after every reading that can fail, so a skipped process leaves its earlier
  // counters in place. At first sight DiskRW keeps its default; read_bytes of 4096 and then 4608
  // give 512.
  if (auto before = cache.exchange(info.PID, info.IO)) {
    info.DiskRW.Read = counter_delta(info.IO.read_bytes, before->read_bytes);
    info.DiskRW.Write = counter_delta(info.IO.write_bytes, before->write_bytes);
  }
  return info;
}

// Only a failure to read the table itself fails the listing. A process that cannot be read,
// perhaps because it has just ended, is logged and skipped.
Result<std::vector<ProcessInfo>> GetProcessList(const hoststat::Roots& roots, IOCache& cache,
                                                concurrent::WorkerPool& pool) {
  auto list = hoststat::processes(roots);
  if (!list) return fail(Error::wrap("failed to get process list: ", list.error()));

  // Records go in as their readings finish, so the answer is in order of completion.
  std::vector<ProcessInfo> out;
  out.reserve(list->size());
  std::mutex out_mutex;
  // The task refers to locals of this function, so run must not return before the last index is
  // done.
  pool.run(list->size(), [&](std::size_t i) {
    auto info = getProcessInfo((*list)[i], cache);
    if (!info) {
      log::error(log::run_together("get processinof", info.error()));
      return;
    }
    // The lock covers only the append, so the slow reads of different processes overlap.
    std::lock_guard lock(out_mutex);
    out.push_back(std::move(*info));
  });
  return out;
}

}  // namespace detail

Result<std::vector<ProcessInfo>> State::GetProcessList() { return detail::GetProcessList(roots_, iocache, pool_); }

// The State is held by reference and must outlive the handler. A failed listing is answered as
// plain text with status 500.
web::Handler processes(State& state) {
  return [&state](web::Context& c) {
    auto list = state.GetProcessList();
    if (!list) return c.text(500, list.error().message());
    c.json(200, *list);
  };
}

}  // namespace qarn::systeminfo
