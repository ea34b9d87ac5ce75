// The process table from /proc/<pid>/{stat,statm,cmdline,io}.
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>

#include "libs/hoststat/hoststat.hpp"
#include "libs/hoststat/detail/read.hpp"

namespace qarn::hoststat {

// What the processes of one scan have in common. They hold it through a shared pointer to const,
// so it lives as long as the last of them. The tick rate and page size given here stand only if
// sysconf() reports nothing usable.
struct ProcessTableContext {
  std::string proc;
  std::int64_t boot_time_s = 0;
  double ticks_per_second = 100;
  std::uint64_t page_size = 4096;
};

// The parts of /proc/<pid>/stat that the methods need, with times in clock ticks. blkio_ticks
// stays 0 where the kernel does not report it.
struct Process::Stat {
  std::string comm;
  char state = 0;
  bool kernel_thread = false;
  std::uint64_t utime = 0, stime = 0, start_ticks = 0, blkio_ticks = 0;
};

namespace {

using detail::for_each_field;
using detail::for_each_line;
using detail::parse_number;

// The kernel keeps at most 15 characters of a command name.
constexpr std::size_t kCommLimit = 15;
// The flag of a kernel thread among a process's flags.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// Seconds since the epoch at which the host booted. A btime line that does not parse is treated
// like a missing one, and both end in the same error.
Result<std::int64_t> boot_time(const std::string& proc) {
  std::string path = proc + "/stat";
  auto text = detail::read_file(path);
  if (!text) return fail(text.error());
  std::optional<std::int64_t> btime;
  for_each_line(*text, [&](std::string_view line) {
    std::int64_t v = 0;
    if (line.starts_with("btime ") && parse_number(detail::trim(line.substr(6)), v)) btime = v;
  });
  if (!btime) return fail(detail::parse_error(path, "no btime line"));
  return *btime;
}

std::string stat_path(const ProcessTableContext& table, std::int32_t pid) {
  return table.proc + "/" + std::to_string(pid) + "/stat";
}

}  // namespace

// The views point to string literals and so stay valid for the whole run. Case matters, though T
// and t share a word, and an unknown letter gives an empty view.
std::string_view state_word(char state) {
  switch (state) {
    case 'A': return "daemon";
    case 'D': return "blocked";
    case 'E': return "detached";
    case 'I': return "idle";
    case 'L': return "lock";
    case 'O': return "orphan";
    case 'R': return "running";
    case 'S': return "sleep";
    case 'T': return "stop";
    case 't': return "stop";
    case 'U': return "blocked";
    case 'W': return "wait";
    case 'Y': return "system";
    case 'Z': return "zombie";
    default: return "";
  }
}

// Lists the processes without opening any of their files; each Process reads those when first
// asked. One that exits in the meantime therefore shows up as an error from a later call. The boot
// time is needed for every start time, so failing to get it fails the whole list.
Result<std::vector<Process>> processes(const Roots& roots) {
  auto ctx = std::make_shared<ProcessTableContext>();
  ctx->proc = roots.proc;
  auto boot = boot_time(roots.proc);
  if (!boot) return fail(boot.error());
  ctx->boot_time_s = *boot;
  if (long t = ::sysconf(_SC_CLK_TCK); t > 0) ctx->ticks_per_second = static_cast<double>(t);
  if (long p = ::sysconf(_SC_PAGESIZE); p > 0) ctx->page_size = static_cast<std::uint64_t>(p);

  std::vector<Process> out;
  // The names arrive sorted as text, so process 10 comes before process 9.
  for (const auto& name : detail::entries(roots.proc, "", "")) {
    std::int32_t pid = 0;
    // Entries such as "self" or "meminfo" do not parse as a number and are passed over.
    if (parse_number(name, pid) && pid > 0) out.emplace_back(ctx, pid);
  }
  return out;
}

Process::Process(std::shared_ptr<const ProcessTableContext> table, std::int32_t pid)
    : table_(std::move(table)), pid_(pid) {}
// The destructor and the moves are defined here, after Stat is complete, because destroying the
// cached result needs the full type.
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

// Reads the file on the first call and keeps the outcome, a failure included, so every later
// figure comes from the same reading. The pointer refers to memory owned by this Process and must
// not outlive it.
Result<const Process::Stat*> Process::stat() {
  if (!stat_) {
    stat_ = std::make_unique<Result<Stat>>([&]() -> Result<Stat> {
      std::string path = stat_path(*table_, pid_);
      // A short read is taken as the end of the report, which saves a second system call per
      // process.
      auto text = detail::read_file(path, detail::ReadEnd::kShortRead);
      if (!text) return fail(text.error());
      // "pid (comm) state ...": the name may hold blanks and parentheses, so it ends at the last ")".
      std::string_view line(*text);
      auto open = line.find('(');
      // For "42 (a) b) S 1" the last parenthesis gives the name "a) b"; stopping at the first
      // would cut the name and shift every field after it.
      auto close = line.rfind(')');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail(detail::parse_error(path, "no command name"));
      Stat s;
      s.comm = std::string(line.substr(open + 1, close - open - 1));
      // Fields from the state on, numbered from 0: state 0, flags 6, utime 11, stime 12,
      // starttime 19, delayacct_blkio_ticks 39 (missing on old kernels).
      std::size_t i = 0;
      bool ok = true;
      for_each_field(line.substr(close + 1), [&](std::string_view f) {
        switch (i++) {
          case 0: s.state = f.empty() ? 0 : f[0]; break;
          case 6: {
            std::uint64_t flags = 0;
            // Flags that do not parse count as "not a kernel thread" instead of failing the call.
            s.kernel_thread = parse_number(f, flags) && (flags & kKernelThreadFlag) != 0;
            break;
          }
          case 11: ok = ok && parse_number(f, s.utime); break;
          case 12: ok = ok && parse_number(f, s.stime); break;
          case 19: ok = ok && parse_number(f, s.start_ticks); break;
          case 39: ok = ok && parse_number(f, s.blkio_ticks); break;
          default: break;
        }
      });
      // Twenty fields reach just as far as the start time at index 19, so a line without the block
      // I/O delay is still accepted.
      if (!ok || i < 20) return fail(detail::parse_error(path, "too few fields"));
      return s;
    }());
  }
  if (!*stat_) return fail(stat_->error());
  return &**stat_;
}

// Like stat(), keeps its first outcome, good or bad, and hands out a pointer into this object. A
// kernel thread gets an empty list without its file being opened.
Result<const std::vector<std::string>*> Process::arguments() {
  if (!args_ && is_kernel_thread()) args_ = std::vector<std::string>();
  if (!args_) {
    auto text =
        detail::read_file(table_->proc + "/" + std::to_string(pid_) + "/cmdline", detail::ReadEnd::kShortRead);
    if (!text) {
      args_ = fail(text.error());
    } else {
      std::vector<std::string> args;
      std::string_view rest(*text);
      while (!rest.empty()) {
        // Each argument ends in a NUL, so "ls\0-l\0" gives "ls" and "-l", and two NULs in a row
        // give an empty argument. Text after the last NUL becomes a final argument.
        auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
      args_ = std::move(args);
    }
  }
  if (!*args_) return fail(args_->error());
  return &**args_;
}

// A kernel thread has no memory and no arguments of its own: its statm is all zeros and its
// command line empty, so about half the files of a small device's table need no reading.
bool Process::is_kernel_thread() {
  // A failed stat() answers false, so the callers go on to their own file and report what happens
  // there.
  auto s = stat();
  return s && (*s)->kernel_thread;
}

// Totals since the process started, in seconds: 250 ticks at 100 per second are 2.5.
Result<CpuTimes> Process::times() {
  auto s = stat();
  if (!s) return fail(s.error());
  const double hz = table_->ticks_per_second;
  CpuTimes t;
  t.user = static_cast<double>((*s)->utime) / hz;
  t.system = static_cast<double>((*s)->stime) / hz;
  // The per-process wait is the block I/O delay, the nearest figure that stat offers.
  t.iowait = static_cast<double>((*s)->blkio_ticks) / hz;
  return t;
}

// Starts from the kernel's short name and looks at the arguments only when that name may have been
// cut. Unreadable or empty arguments are no error; the short name is then the answer.
Result<std::string> Process::name() {
  auto s = stat();
  if (!s) return fail(s.error());
  std::string name = (*s)->comm;
  if (name.size() < kCommLimit) return name;
  auto args = arguments();
  if (!args || (*args)->empty()) return name;
  std::string_view program = (*args)->front();
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  // The program's file name is used only if it continues the short name. "example-service" with
  // "/usr/bin/example-service-d" becomes "example-service-d", whereas a script run by an
  // interpreter keeps its own short name.
  if (program.size() > name.size() && program.starts_with(name)) name = std::string(program);
  return name;
}

// Milliseconds since the epoch: a boot at 1700000000 s and a start 250 ticks later, at 100 ticks
// per second, give 1700000002500.
Result<std::int64_t> Process::create_time_ms() {
  auto s = stat();
  if (!s) return fail(s.error());
  double since_boot_ms = static_cast<double>((*s)->start_ticks) * 1000.0 / table_->ticks_per_second;
  // A boot or start time past the range of the milliseconds is as unreadable as a missing one.
  std::int64_t boot_ms = 0, created = 0;
  // The range test must come before the cast, as converting a double too large for the integer is
  // undefined; written as a negation it also rejects NaN. The boot time is scaled next because the
  // addition uses it.
  if (!(since_boot_ms < 0x1p63) || __builtin_mul_overflow(table_->boot_time_s, 1000, &boot_ms) ||
      __builtin_add_overflow(boot_ms, static_cast<std::int64_t>(since_boot_ms), &created))
    return fail(detail::parse_error(stat_path(*table_, pid_), "start time out of range"));
  return created;
}

// The average share of one CPU over the process's life, not its current load: 30 s of work and
// wait in 60 s is 50. Several threads can take it past 100. The times stay cached while the clock
// moves on, so a fresh figure needs a new Process.
Result<double> Process::cpu_percent() {
  auto s = stat();
  if (!s) return fail(s.error());
  auto created = create_time_ms();
  if (!created) return fail(created.error());
  auto t = times();
  if (!t) return fail(t.error());
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::int64_t elapsed_ms = 0;
  if (__builtin_sub_overflow(now_ms, *created, &elapsed_ms))
    return fail(detail::parse_error(stat_path(*table_, pid_), "start time out of range"));
  double elapsed = static_cast<double>(elapsed_ms) / 1000.0;
  // A process created this instant, or a clock set back since, would give a zero or negative
  // divisor.
  if (elapsed <= 0) return 0.0;
  return 100.0 * (t->user + t->system + t->iowait) / elapsed;
}

Result<std::uint64_t> Process::memory_rss() {
  if (is_kernel_thread()) return 0;
  // Not the rss field of stat: on kernels with per-CPU counters that is a quick estimate, which
  // reads up to hundreds of KiB low (0 for a stopped process); statm gives the exact sum.
  std::string path = table_->proc + "/" + std::to_string(pid_) + "/statm";
  auto text = detail::read_file(path, detail::ReadEnd::kShortRead);
  if (!text) return fail(text.error());
  // "size resident shared text lib data dt", in pages.
  std::size_t i = 0;
  std::optional<std::uint64_t> resident;
  detail::for_each_field(detail::trim(*text), [&](std::string_view f) {
    std::uint64_t pages = 0;
    // The index advances for every field, and only the second is parsed: 250 pages of 4096 bytes
    // give 1024000.
    if (i++ == 1 && parse_number(f, pages)) resident = pages;
  });
  std::uint64_t bytes = 0;
  // A missing field, an unreadable number and a product beyond 64 bits all end in the same error.
  if (!resident || __builtin_mul_overflow(*resident, table_->page_size, &bytes))
    return fail(detail::parse_error(path, "no resident size"));
  return bytes;
}

// An unknown state letter gives an empty string, not an error.
Result<std::string> Process::status() {
  auto s = stat();
  if (!s) return fail(s.error());
  return std::string(state_word((*s)->state));
}

// Joins the arguments with single blanks and no quoting, so an argument that holds blanks cannot
// be told apart afterwards. Kernel threads give an empty line.
Result<std::string> Process::command_line() {
  auto args = arguments();
  if (!args) return fail(args.error());
  std::string line;
  for (std::size_t i = 0; i < (*args)->size(); ++i) {
    if (i) line += ' ';
    line += (**args)[i];
  }
  return line;
}

// Not cached, unlike stat() and arguments(): each call reads the file again. The kernel restricts
// who may read it, so an error is normal for other users' processes.
Result<ProcessIO> Process::io() {
  std::string path = table_->proc + "/" + std::to_string(pid_) + "/io";
  auto text = detail::read_file(path, detail::ReadEnd::kShortRead);
  if (!text) return fail(text.error());
  ProcessIO io;
  // Keys are compared whole, which keeps "cancelled_write_bytes" out of write_bytes.
  const std::pair<std::string_view, std::uint64_t ProcessIO::*> keys[] = {
      {"syscr", &ProcessIO::read_count},
      {"syscw", &ProcessIO::write_count},
      {"read_bytes", &ProcessIO::read_bytes},
      {"write_bytes", &ProcessIO::write_bytes},
  };
  std::optional<Error> bad;
  for_each_line(*text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || bad) return;
    for (const auto& [key, field] : keys)
      if (line.substr(0, colon) == key && !parse_number(detail::trim(line.substr(colon + 1)), io.*field))
        bad = detail::parse_error(path, line);
  });
  if (bad) return fail(*bad);
  return io;
}

}  // namespace qarn::hoststat
