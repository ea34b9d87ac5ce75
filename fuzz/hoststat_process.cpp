// The per-process reports: /proc/stat's boot time and each /proc/<pid>/ stat, statm, cmdline and io,
// read with every reading the process listing makes. The input is a small tree of files
// ("== proc/7/stat" and the like, see support.hpp), written to a scratch directory.
#include "fuzz/support.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  static const fuzz::ScratchTree kTree;
  kTree.fill(fuzz::text(data, size), 32);
  hoststat::Roots roots{.proc = kTree.path("proc"), .sys = kTree.path("sys"), .udev_data = kTree.path("udev")};
  auto list = hoststat::processes(roots);
  if (!list) return 0;
  for (auto& p : *list) {
    json::Writer w;
    w.begin_object();
    if (auto t = p.times()) w.field("cpuTime", *t);
    if (auto n = p.name()) w.field("name", *n);
    if (auto c = p.cpu_percent()) w.field("cpuPercent", *c);
    if (auto m = p.memory_rss()) w.field("memoryUsage", *m);
    if (auto s = p.status()) w.field("status", *s);
    if (auto c = p.create_time_ms()) w.field("createTime", *c);
    if (auto c = p.command_line()) w.field("commandLine", *c);
    if (auto io = p.io()) w.field("io", *io);
    w.end_object();
    (void)std::move(w).finish();
  }
  return 0;
}
