#pragma once
// Host statistics read from the kernel's reports under /proc and /sys.
//
// Every reading takes the roots it reads from, so that tests can point it at a fixture tree;
// Roots::from_environment() gives the device's own: "/proc" and "/sys" unless HOST_PROC and
// HOST_SYS name other places. It is the one reader of those two variables, called once at start
// by the program, which hands the roots on. Readings are plain functions without shared state
// and may run concurrently; a Process object belongs to one task at a time.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/json/record.hpp"

namespace qarn::hoststat {

struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string udev_data = "/run/udev/data";  // the device database, for disk serial numbers

  static Roots from_environment();
};

// ---- records, each with its fields declared below it; JSON keys in declaration order ----

struct HostMemory {
  std::uint64_t total = 0, available = 0, used = 0;
  double used_percent = 0;
  std::uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0, buffers = 0, cached = 0,
                write_back = 0, dirty = 0, write_back_tmp = 0, shared = 0, slab = 0, sreclaimable = 0,
                sunreclaim = 0, page_tables = 0, swap_cached = 0, commit_limit = 0, committed_as = 0,
                high_total = 0, high_free = 0, low_total = 0, low_free = 0, swap_total = 0, swap_free = 0,
                mapped = 0, vmalloc_total = 0, vmalloc_used = 0, vmalloc_chunk = 0,
                huge_pages_total = 0, huge_pages_free = 0, huge_pages_rsvd = 0, huge_pages_surp = 0,
                huge_page_size = 0, anon_huge_pages = 0;
};

struct HostSwap {
  std::uint64_t total = 0, used = 0, free = 0;
  double used_percent = 0;
  std::uint64_t sin = 0, sout = 0, pg_in = 0, pg_out = 0, pg_fault = 0, pg_maj_fault = 0;
};

struct InterfaceCounters {
  std::string name;
  std::uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0, errin = 0, errout = 0,
                dropin = 0, dropout = 0, fifoin = 0, fifoout = 0;
};

struct DiskCounters {
  std::uint64_t read_count = 0, merged_read_count = 0, write_count = 0, merged_write_count = 0,
                read_bytes = 0, write_bytes = 0, read_time = 0, write_time = 0, iops_in_progress = 0,
                io_time = 0, weighted_io = 0;
  std::string name;
  std::string serial_number;  // empty when the device database does not know it
  std::string label;          // the device-mapper name; empty for other devices
};

struct CpuTimes {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
         guest_nice = 0;
};

struct ProcessIO {
  std::uint64_t read_count = 0, write_count = 0, read_bytes = 0, write_bytes = 0;
};

struct TemperatureSensor {
  std::string sensor_key;
  double temperature = 0;
  double sensor_high = 0;
  double sensor_critical = 0;
};

// Bytes read and written.
struct IOItem {
  std::uint64_t Read = 0;
  std::uint64_t Write = 0;
};

constexpr auto record_fields(std::type_identity<HostMemory>) {
  using R = HostMemory;
  return json::record(
      "HostMemory", QARN_FIELD(total, "total"), QARN_FIELD(available, "available"), QARN_FIELD(used, "used"),
      QARN_FIELD(used_percent, "usedPercent"), QARN_FIELD(free, "free"), QARN_FIELD(active, "active"),
      QARN_FIELD(inactive, "inactive"), QARN_FIELD(wired, "wired"), QARN_FIELD(laundry, "laundry"),
      QARN_FIELD(buffers, "buffers"), QARN_FIELD(cached, "cached"), QARN_FIELD(write_back, "writeBack"),
      QARN_FIELD(dirty, "dirty"), QARN_FIELD(write_back_tmp, "writeBackTmp"), QARN_FIELD(shared, "shared"),
      QARN_FIELD(slab, "slab"), QARN_FIELD(sreclaimable, "sreclaimable"), QARN_FIELD(sunreclaim, "sunreclaim"),
      QARN_FIELD(page_tables, "pageTables"), QARN_FIELD(swap_cached, "swapCached"),
      QARN_FIELD(commit_limit, "commitLimit"), QARN_FIELD(committed_as, "committedAS"),
      QARN_FIELD(high_total, "highTotal"), QARN_FIELD(high_free, "highFree"), QARN_FIELD(low_total, "lowTotal"),
      QARN_FIELD(low_free, "lowFree"), QARN_FIELD(swap_total, "swapTotal"), QARN_FIELD(swap_free, "swapFree"),
      QARN_FIELD(mapped, "mapped"), QARN_FIELD(vmalloc_total, "vmallocTotal"),
      QARN_FIELD(vmalloc_used, "vmallocUsed"), QARN_FIELD(vmalloc_chunk, "vmallocChunk"),
      QARN_FIELD(huge_pages_total, "hugePagesTotal"), QARN_FIELD(huge_pages_free, "hugePagesFree"),
      QARN_FIELD(huge_pages_rsvd, "hugePagesRsvd"), QARN_FIELD(huge_pages_surp, "hugePagesSurp"),
      QARN_FIELD(huge_page_size, "hugePageSize"), QARN_FIELD(anon_huge_pages, "anonHugePages"));
}

constexpr auto record_fields(std::type_identity<HostSwap>) {
  using R = HostSwap;
  return json::record("HostSwap", QARN_FIELD(total, "total"), QARN_FIELD(used, "used"), QARN_FIELD(free, "free"),
                      QARN_FIELD(used_percent, "usedPercent"), QARN_FIELD(sin, "sin"), QARN_FIELD(sout, "sout"),
                      QARN_FIELD(pg_in, "pgIn"), QARN_FIELD(pg_out, "pgOut"), QARN_FIELD(pg_fault, "pgFault"),
                      QARN_FIELD(pg_maj_fault, "pgMajFault"));
}

constexpr auto record_fields(std::type_identity<InterfaceCounters>) {
  using R = InterfaceCounters;
  return json::record("InterfaceCounters", QARN_FIELD(name, "name"), QARN_FIELD(bytes_sent, "bytesSent"),
                      QARN_FIELD(bytes_recv, "bytesRecv"), QARN_FIELD(packets_sent, "packetsSent"),
                      QARN_FIELD(packets_recv, "packetsRecv"), QARN_FIELD(errin, "errin"),
                      QARN_FIELD(errout, "errout"), QARN_FIELD(dropin, "dropin"), QARN_FIELD(dropout, "dropout"),
                      QARN_FIELD(fifoin, "fifoin"), QARN_FIELD(fifoout, "fifoout"));
}

constexpr auto record_fields(std::type_identity<DiskCounters>) {
  using R = DiskCounters;
  return json::record("DiskCounters", QARN_FIELD(read_count, "readCount"),
                      QARN_FIELD(merged_read_count, "mergedReadCount"), QARN_FIELD(write_count, "writeCount"),
                      QARN_FIELD(merged_write_count, "mergedWriteCount"), QARN_FIELD(read_bytes, "readBytes"),
                      QARN_FIELD(write_bytes, "writeBytes"), QARN_FIELD(read_time, "readTime"),
                      QARN_FIELD(write_time, "writeTime"), QARN_FIELD(iops_in_progress, "iopsInProgress"),
                      QARN_FIELD(io_time, "ioTime"), QARN_FIELD(weighted_io, "weightedIO"),
                      QARN_FIELD(name, "name"), QARN_FIELD(serial_number, "serialNumber"),
                      QARN_FIELD(label, "label"));
}

constexpr auto record_fields(std::type_identity<CpuTimes>) {
  using R = CpuTimes;
  return json::record("CpuTimes", json::constant("cpu", "cpu"), QARN_FIELD(user, "user"),
                      QARN_FIELD(system, "system"), QARN_FIELD(idle, "idle"), QARN_FIELD(nice, "nice"),
                      QARN_FIELD(iowait, "iowait"), QARN_FIELD(irq, "irq"), QARN_FIELD(softirq, "softirq"),
                      QARN_FIELD(steal, "steal"), QARN_FIELD(guest, "guest"), QARN_FIELD(guest_nice, "guestNice"));
}

constexpr auto record_fields(std::type_identity<ProcessIO>) {
  using R = ProcessIO;
  return json::record("ProcessIO", QARN_FIELD(read_count, "readCount"), QARN_FIELD(write_count, "writeCount"),
                      QARN_FIELD(read_bytes, "readBytes"), QARN_FIELD(write_bytes, "writeBytes"));
}

constexpr auto record_fields(std::type_identity<TemperatureSensor>) {
  using R = TemperatureSensor;
  return json::record("TemperatureSensor", QARN_FIELD(sensor_key, "sensorKey"),
                      QARN_FIELD(temperature, "temperature"), QARN_FIELD(sensor_high, "sensorHigh"),
                      QARN_FIELD(sensor_critical, "sensorCritical"));
}

constexpr auto record_fields(std::type_identity<IOItem>) {
  using R = IOItem;
  return json::record("IOItem", QARN_FIELD(Read, "read"), QARN_FIELD(Write, "write"));
}

// ---- device-wide readings ----

// Busy share of all CPUs together over the interval, in percent (0 to 100); blocks for the interval.
Result<double> cpu_percent(const Roots& roots, std::chrono::milliseconds interval);
Result<HostMemory> memory(const Roots& roots);
Result<HostSwap> swap(const Roots& roots);
// Per-interface counters since boot, in the kernel's order.
Result<std::vector<InterfaceCounters>> net_io(const Roots& roots);
// Every block device the kernel lists, partitions included, keyed by device name.
Result<std::map<std::string, DiskCounters>> disk_io(const Roots& roots);

// The sensors that could be read, and when some could not, the error
// "Number of warnings: N"; callers treat that error as a failed reading.
struct TemperatureReading {
  std::vector<TemperatureSensor> sensors;
  std::optional<Error> error;
};
// Keys are "chip" or "chip_label": the hwmon chip name and its input's label, lower-cased,
// trimmed, every blank replaced by "_"; without any hwmon input the thermal zones' types.
TemperatureReading temperatures(const Roots& roots);

// ---- the process table ----

struct ProcessTableContext;

// One process of a listing. Its readings share one read of the kernel's per-process status line;
// the resident size and the IO counters are each one more file.
class Process {
 public:
  Process(std::shared_ptr<const ProcessTableContext> table, std::int32_t pid);
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  std::int32_t pid() const { return pid_; }

  Result<CpuTimes> times();
  // The command name, completed from the program name of the command line when the kernel
  // cut it at 15 characters.
  Result<std::string> name();
  // Lifetime CPU use (user, system and IO wait) in percent of one CPU.
  Result<double> cpu_percent();
  Result<std::uint64_t> memory_rss();  // bytes resident, exact
  Result<std::string> status();        // the state as a word ("sleep", "zombie", ...)
  // Milliseconds since the epoch; a time past their 64-bit range fails as unreadable.
  Result<std::int64_t> create_time_ms();
  Result<std::string> command_line();     // arguments joined with blanks; empty for kernel threads
  Result<ProcessIO> io();

 private:
  struct Stat;
  Result<const Stat*> stat();
  bool is_kernel_thread();
  Result<const std::vector<std::string>*> arguments();

  std::shared_ptr<const ProcessTableContext> table_;
  std::int32_t pid_;
  std::unique_ptr<Result<Stat>> stat_;  // read on first use
  std::optional<Result<std::vector<std::string>>> args_;
};

Result<std::vector<Process>> processes(const Roots& roots);

// The word for a kernel state letter; empty for an unknown letter.
std::string_view state_word(char state);

}  // namespace qarn::hoststat
