// Memory and swap from /proc/meminfo and /proc/vmstat.
#include <algorithm>
#include <optional>
#include <utility>

#include "libs/hoststat/hoststat.hpp"
#include "libs/hoststat/detail/read.hpp"

namespace qarn::hoststat {
namespace {

using detail::for_each_field;
using detail::for_each_line;
using detail::parse_number;
using detail::percent;

// The figures of /proc/meminfo that the records use, in kibibytes unless counted.
struct MemInfo {
  // Everything starts at zero because kernels differ in the lines they report: HighTotal, for one,
  // is absent on 64-bit systems. A missing line thus reads as 0 and not as a failure.
  std::uint64_t mem_total = 0, mem_free = 0, mem_available = 0, buffers = 0, cached = 0, swap_cached = 0,
                active = 0, inactive = 0, swap_total = 0, swap_free = 0, dirty = 0, writeback = 0, mapped = 0,
                shmem = 0, slab = 0, sreclaimable = 0, sunreclaim = 0, page_tables = 0, writeback_tmp = 0,
                commit_limit = 0, committed_as = 0, high_total = 0, high_free = 0, low_total = 0, low_free = 0,
                vmalloc_total = 0, vmalloc_used = 0, vmalloc_chunk = 0, huge_pages_total = 0,
                huge_pages_free = 0, huge_pages_rsvd = 0, huge_pages_surp = 0, hugepagesize = 0,
                anon_huge_pages = 0;
};

// Ties the text before the colon to the member that takes the number. Names are compared whole, so
// "Active(anon)" does not land in active. A new figure needs a member, a row here and an
// assignment in memory() or swap().
constexpr std::pair<std::string_view, std::uint64_t MemInfo::*> kMemInfoKeys[] = {
    {"MemTotal", &MemInfo::mem_total},
    {"MemFree", &MemInfo::mem_free},
    {"MemAvailable", &MemInfo::mem_available},
    {"Buffers", &MemInfo::buffers},
    {"Cached", &MemInfo::cached},
    {"SwapCached", &MemInfo::swap_cached},
    {"Active", &MemInfo::active},
    {"Inactive", &MemInfo::inactive},
    {"SwapTotal", &MemInfo::swap_total},
    {"SwapFree", &MemInfo::swap_free},
    {"Dirty", &MemInfo::dirty},
    {"Writeback", &MemInfo::writeback},
    {"Mapped", &MemInfo::mapped},
    {"Shmem", &MemInfo::shmem},
    {"Slab", &MemInfo::slab},
    {"SReclaimable", &MemInfo::sreclaimable},
    {"SUnreclaim", &MemInfo::sunreclaim},
    {"PageTables", &MemInfo::page_tables},
    {"WritebackTmp", &MemInfo::writeback_tmp},
    {"CommitLimit", &MemInfo::commit_limit},
    {"Committed_AS", &MemInfo::committed_as},
    {"HighTotal", &MemInfo::high_total},
    {"HighFree", &MemInfo::high_free},
    {"LowTotal", &MemInfo::low_total},
    {"LowFree", &MemInfo::low_free},
    {"VmallocTotal", &MemInfo::vmalloc_total},
    {"VmallocUsed", &MemInfo::vmalloc_used},
    {"VmallocChunk", &MemInfo::vmalloc_chunk},
    {"HugePages_Total", &MemInfo::huge_pages_total},
    {"HugePages_Free", &MemInfo::huge_pages_free},
    {"HugePages_Rsvd", &MemInfo::huge_pages_rsvd},
    {"HugePages_Surp", &MemInfo::huge_pages_surp},
    {"Hugepagesize", &MemInfo::hugepagesize},
    {"AnonHugePages", &MemInfo::anon_huge_pages},
};

// Fails when the file cannot be read or when a listed key has a value that does not parse.
// Unlisted keys and lines without a colon are passed over, and a listed key that never appears is
// no error.
Result<MemInfo> read_meminfo(const Roots& roots) {
  std::string path = roots.proc + "/meminfo";
  auto text = detail::read_file(path);
  if (!text) return fail(text.error());
  MemInfo info;
  std::optional<Error> bad;
  for_each_line(*text, [&](std::string_view line) {
    auto colon = line.find(':');
    // Once bad is set the remaining lines are ignored, so the error names the first line that
    // failed.
    if (colon == std::string_view::npos || bad) return;
    auto key = line.substr(0, colon);
    for (const auto& [name, field] : kMemInfoKeys) {
      if (name != key) continue;
      std::string_view value;
      for_each_field(line.substr(colon + 1), [&](std::string_view f) {
        // Only the first field after the colon is kept, which drops the unit: "MemTotal:  16384
        // kB" gives "16384".
        if (value.empty()) value = f;
      });
      if (!parse_number(value, info.*field)) bad = detail::parse_error(path, line);
      return;
    }
  });
  if (bad) return fail(*bad);
  return info;
}

}  // namespace

// Takes one reading of /proc/meminfo and turns its kibibytes into bytes, so all the figures, swap
// included, belong to the same moment.
Result<HostMemory> memory(const Roots& roots) {
  auto mi = read_meminfo(roots);
  if (!mi) return fail(mi.error());
  constexpr std::uint64_t kKib = 1024;
  HostMemory m;
  m.total = mi->mem_total * kKib;
  m.available = mi->mem_available * kKib;
  m.free = mi->mem_free * kKib;
  m.active = mi->active * kKib;
  m.inactive = mi->inactive * kKib;
  m.buffers = mi->buffers * kKib;
  // Reclaimable slab is counted as cache because the kernel can give it back under pressure. With
  // Cached at 5000 and SReclaimable at 300 the result is 5300 KiB, or 5427200 bytes.
  m.cached = (mi->cached + mi->sreclaimable) * kKib;
  m.write_back = mi->writeback * kKib;
  m.dirty = mi->dirty * kKib;
  m.write_back_tmp = mi->writeback_tmp * kKib;
  m.shared = mi->shmem * kKib;
  m.slab = mi->slab * kKib;
  m.sreclaimable = mi->sreclaimable * kKib;
  m.sunreclaim = mi->sunreclaim * kKib;
  m.page_tables = mi->page_tables * kKib;
  m.swap_cached = mi->swap_cached * kKib;
  m.commit_limit = mi->commit_limit * kKib;
  m.committed_as = mi->committed_as * kKib;
  m.high_total = mi->high_total * kKib;
  m.high_free = mi->high_free * kKib;
  m.low_total = mi->low_total * kKib;
  m.low_free = mi->low_free * kKib;
  m.swap_total = mi->swap_total * kKib;
  m.swap_free = mi->swap_free * kKib;
  m.mapped = mi->mapped * kKib;
  m.vmalloc_total = mi->vmalloc_total * kKib;
  m.vmalloc_used = mi->vmalloc_used * kKib;
  m.vmalloc_chunk = mi->vmalloc_chunk * kKib;
  // The four page counts stay unscaled; only the size of one huge page, below, is a kibibyte
  // figure.
  m.huge_pages_total = mi->huge_pages_total;
  m.huge_pages_free = mi->huge_pages_free;
  m.huge_pages_rsvd = mi->huge_pages_rsvd;
  m.huge_pages_surp = mi->huge_pages_surp;
  m.huge_page_size = mi->hugepagesize * kKib;
  m.anon_huge_pages = mi->anon_huge_pages * kKib;
  // With a total of 1000, free 200, buffers 50 and cached 300, unused is 550 and used becomes 450.
  // If cached were 850, unused would be 1100, more than the total, and used falls back to 1000 -
  // 200 = 800.
  std::uint64_t unused = m.free + m.buffers + m.cached;
  // Reclaimable slab can exceed what is left of the total inside a container's view; never wrap.
  m.used = unused <= m.total ? m.total - unused : m.total - std::min(m.free, m.total);
  // Must follow the assignment of used; a total of zero gives 0 percent.
  m.used_percent = percent(m.used, m.total);
  return m;
}

// Sizes come from /proc/meminfo and activity counters from /proc/vmstat, two separate readings. If
// either cannot be read or parsed, the whole call fails and no partial record is returned.
Result<HostSwap> swap(const Roots& roots) {
  auto mi = read_meminfo(roots);
  if (!mi) return fail(mi.error());
  std::string path = roots.proc + "/vmstat";
  auto text = detail::read_file(path);
  if (!text) return fail(text.error());

  HostSwap s;
  s.total = mi->swap_total * 1024;
  s.free = mi->swap_free * 1024;
  // The comparison keeps the unsigned subtraction from wrapping. A total of 2048 KiB with 512 KiB
  // free gives 1572864 bytes used, or 75 percent; a host without swap has 0 for both.
  s.used = s.total >= s.free ? s.total - s.free : 0;
  s.used_percent = percent(s.used, s.total);

  constexpr std::uint64_t kPage = 4096;
  // A counter that the kernel does not list keeps the value HostSwap starts it with.
  const std::pair<std::string_view, std::uint64_t HostSwap::*> counters[] = {
      {"pswpin", &HostSwap::sin},   {"pswpout", &HostSwap::sout},      {"pgpgin", &HostSwap::pg_in},
      {"pgpgout", &HostSwap::pg_out}, {"pgfault", &HostSwap::pg_fault}, {"pgmajfault", &HostSwap::pg_maj_fault},
  };
  std::optional<Error> bad;
  for_each_line(*text, [&](std::string_view line) {
    // Lines here are "name value" with a blank between, not the colon form of /proc/meminfo.
    auto blank = line.find(' ');
    if (blank == std::string_view::npos || bad) return;
    auto key = line.substr(0, blank);
    for (const auto& [name, field] : counters) {
      if (name != key) continue;
      std::uint64_t v = 0;
      // After a failed parse the next line still stores into s, but bad then makes swap() return
      // the error instead of the record.
      if (!parse_number(detail::trim(line.substr(blank + 1)), v)) bad = detail::parse_error(path, line);
      s.*field = v * kPage;
    }
  });
  if (bad) return fail(*bad);
  return s;
}

}  // namespace qarn::hoststat
