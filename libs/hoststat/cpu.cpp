// The CPU busy share from /proc/stat.
#include <algorithm>
#include <array>
#include <thread>

#include "libs/hoststat/hoststat.hpp"
#include "libs/hoststat/detail/read.hpp"

namespace qarn::hoststat {
namespace {

using detail::for_each_field;
using detail::parse_number;

struct CpuTicks {
  std::uint64_t busy = 0, total = 0;
};

Result<CpuTicks> read_cpu_ticks(const Roots& roots) {
  std::string path = roots.proc + "/stat";
  auto text = detail::read_file(path);
  if (!text) return fail(text.error());
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"; guest time is
  // already inside user and nice, so it is not added again.
  std::array<std::uint64_t, 8> v{};
  std::size_t n = 0;
  bool ok = true, first = true;
  for_each_field(line, [&](std::string_view f) {
    if (first) {
      ok = f == "cpu";
      first = false;
    } else if (n < v.size()) {
      ok = ok && parse_number(f, v[n++]);
    }
  });
  if (!ok || n < 4) return fail(detail::parse_error(path, line));
  CpuTicks t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

}  // namespace

Result<double> cpu_percent(const Roots& roots, std::chrono::milliseconds interval) {
  auto before = read_cpu_ticks(roots);
  if (!before) return fail(before.error());
  std::this_thread::sleep_for(interval);
  auto after = read_cpu_ticks(roots);
  if (!after) return fail(after.error());
  if (after->total <= before->total || after->busy < before->busy) return 0.0;
  double p = detail::percent(after->busy - before->busy, after->total - before->total);
  return std::min(p, 100.0);
}

}  // namespace qarn::hoststat
