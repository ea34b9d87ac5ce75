// The device-wide reports under /proc and /sys: stat, meminfo, vmstat, net/dev, diskstats with
// the device database and device-mapper names, hwmon and thermal values. The input is a small
// tree of files ("== proc/meminfo" and the like, see support.hpp), written to a scratch directory
// that stands for both roots.
#include "fuzz/support.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/json/json.hpp"

namespace {

template <class T>
void write(const T& value) {
  qarn::json::Writer w;
  write_json(w, value);
  (void)std::move(w).finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  static const fuzz::ScratchTree kTree;
  kTree.fill(fuzz::text(data, size), 64);
  hoststat::Roots roots{.proc = kTree.path("proc"), .sys = kTree.path("sys"), .udev_data = kTree.path("udev")};

  (void)hoststat::cpu_percent(roots, std::chrono::milliseconds(0));
  if (auto m = hoststat::memory(roots)) write(*m);
  if (auto s = hoststat::swap(roots)) write(*s);
  if (auto n = hoststat::net_io(roots)) write(*n);
  if (auto d = hoststat::disk_io(roots)) {
    json::Writer w;
    w.begin_array();
    for (const auto& [name, counters] : *d) write_json(w, counters);
    w.end_array();
    (void)std::move(w).finish();
  }
  write(hoststat::temperatures(roots).sensors);
  return 0;
}
