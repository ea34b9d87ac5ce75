/*
 * Checks readings of memory, swap, CPU, network, disks, temperatures and processes against known
 * figures, then against the live machine. Most tests build throwaway /proc and /sys trees, point a
 * Roots at them through roots_of, call one reader and compare its result with numbers worked out
 * by hand from the written text. Process tests go through ProcFixture, which supplies the boot
 * time the listing needs, and stat_line, which builds a stat line. Live tests use a default Roots
 * and either bound the figures or compare them with what the kernel reports directly. Readers
 * return a result that can fail, so tests assert success before they dereference it.
 */
#include "libs/hoststat/hoststat.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixture_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::hoststat {
namespace {

using testsupport::FixtureTree;

// The udev database lives under the sys tree here, so a test writes its entries as "udev/..."
// through sys. Only paths are copied, so both trees must outlive the use of the result.
Roots roots_of(const FixtureTree& proc, const FixtureTree& sys) {
  Roots r;
  r.proc = proc.root();
  r.sys = sys.root();
  r.udev_data = sys.path("udev");
  return r;
}

// The program reads the two variables once at start; unset or empty leaves the device's own.
TEST(Roots, FromEnvironment) {
  struct Case {
    std::optional<std::string> proc, sys;
    std::string want_proc, want_sys;
  };
  // Unset and empty are separate rows because they reach the reader differently, as a null pointer
  // and as "", yet must give the same default. Two rows set one variable alone to show that
  // neither affects the other.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/proc", "/sys"},
      {"/host_proc", std::nullopt, "/host_proc", "/sys"},
      {std::nullopt, "/host_sys", "/proc", "/host_sys"},
      {"", "", "/proc", "/sys"},
      {"/a", "/b", "/a", "/b"},
  };
  for (const auto& c : cases) {
    // Both guards must exist before from_environment runs and stay in scope until the checks of
    // this pass are done.
    testsupport::ScopedEnv proc("HOST_PROC", c.proc), sys("HOST_SYS", c.sys);
    auto r = Roots::from_environment();
    EXPECT_EQ(r.proc, c.want_proc) << c.proc.value_or("<unset>");
    EXPECT_EQ(r.sys, c.want_sys) << c.sys.value_or("<unset>");
    // Neither variable moves the udev path, whatever the row.
    EXPECT_EQ(r.udev_data, "/run/udev/data");
  }
}

// Several lines are near misses for a prefix match: SwapCached against Cached, Active(anon)
// against Active, WritebackTmp against Writeback. The HugePages_ lines have no kB unit, so a
// reader that scaled every line would get them wrong.
constexpr std::string_view kMeminfo =
    "MemTotal:        8000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    5000000 kB\n"
    "Buffers:          200000 kB\n"
    "Cached:          2000000 kB\n"
    "SwapCached:          100 kB\n"
    "Active:          3000000 kB\n"
    "Inactive:        1500000 kB\n"
    "Active(anon):        777 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1500000 kB\n"
    "Dirty:               300 kB\n"
    "Writeback:            10 kB\n"
    "Mapped:           400000 kB\n"
    "Shmem:             50000 kB\n"
    "Slab:             300000 kB\n"
    "SReclaimable:     250000 kB\n"
    "SUnreclaim:        50000 kB\n"
    "PageTables:        20000 kB\n"
    "WritebackTmp:          5 kB\n"
    "CommitLimit:     6000000 kB\n"
    "Committed_AS:    7000000 kB\n"
    "VmallocTotal:   34359738367 kB\n"
    "VmallocUsed:       14644 kB\n"
    "VmallocChunk:          0 kB\n"
    "AnonHugePages:      4096 kB\n"
    "HugePages_Total:       8\n"
    "HugePages_Free:        6\n"
    "HugePages_Rsvd:        1\n"
    "HugePages_Surp:        0\n"
    "Hugepagesize:       2048 kB\n";

TEST(Memory, FiguresFromMeminfo) {
  FixtureTree proc, sys;
  proc.write("meminfo", kMeminfo);
  auto m = memory(roots_of(proc, sys));
  ASSERT_TRUE(m) << m.error().message();
  // Lines in kB are scaled by 1024: 8000000 * 1024 = 8192000000.
  EXPECT_EQ(m->total, 8192000000u);
  EXPECT_EQ(m->available, 5120000000u);
  EXPECT_EQ(m->free, 1024000000u);
  EXPECT_EQ(m->buffers, 204800000u);
  // (2000000 + 250000) * 1024 = 2304000000; Slab and SUnreclaim stay out of the sum.
  EXPECT_EQ(m->cached, 2304000000u);  // Cached + SReclaimable
  // In kB this is 8000000 - 1000000 - 200000 - 2250000 = 4550000, which is 56.875 percent of the
  // total. Because cached already includes SReclaimable, that part is taken off once.
  EXPECT_EQ(m->used, 4659200000u);    // total - free - buffers - cached
  EXPECT_EQ(m->used_percent, 56.875);
  EXPECT_EQ(m->active, 3072000000u);  // not "Active(anon)"
  EXPECT_EQ(m->inactive, 1536000000u);
  EXPECT_EQ(m->wired, 0u);
  EXPECT_EQ(m->write_back, 10240u);
  EXPECT_EQ(m->write_back_tmp, 5120u);
  EXPECT_EQ(m->shared, 51200000u);
  EXPECT_EQ(m->committed_as, 7168000000u);
  // 34359738367 * 1024 needs more than 32 bits, so this also checks the width of the arithmetic.
  EXPECT_EQ(m->vmalloc_total, 35184372087808u);
  EXPECT_EQ(m->huge_pages_total, 8u);  // counts, not bytes
  EXPECT_EQ(m->huge_pages_rsvd, 1u);
  EXPECT_EQ(m->huge_page_size, 2097152u);
  EXPECT_EQ(m->anon_huge_pages, 4194304u);
  EXPECT_EQ(m->swap_total, 2048000000u);
}

TEST(Memory, MalformedOrMissingReportFails) {
  FixtureTree proc, sys;
  // Nothing has been written yet, so this call covers the missing file; the next one covers a
  // value that is not a number.
  EXPECT_FALSE(memory(roots_of(proc, sys)));
  proc.write("meminfo", "MemTotal:  lots kB\n");
  EXPECT_FALSE(memory(roots_of(proc, sys)));
}

// Sizes come from meminfo and the activity counters from vmstat, so a successful reading needs
// both files. Used is total less free: (2000000 - 1500000) * 1024 = 512000000, a quarter of the
// total.
TEST(Swap, FiguresFromMeminfoAndVmstat) {
  FixtureTree proc, sys;
  proc.write("meminfo", kMeminfo);
  proc.write("vmstat",
             "nr_free_pages 123\npgpgin 1000\npgpgout 2000\npswpin 30\npswpout 40\npgfault 5000\n"
             "pgmajfault 60\n");
  auto s = swap(roots_of(proc, sys));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->total, 2048000000u);
  EXPECT_EQ(s->free, 1536000000u);
  EXPECT_EQ(s->used, 512000000u);
  EXPECT_EQ(s->used_percent, 25.0);
  // Each vmstat counter is multiplied by a fixed 4096, whatever the machine's page size, and the
  // fault counts are scaled in the same way as the swap counts.
  EXPECT_EQ(s->sin, 30u * 4096);
  EXPECT_EQ(s->sout, 40u * 4096);
  EXPECT_EQ(s->pg_in, 1000u * 4096);
  EXPECT_EQ(s->pg_out, 2000u * 4096);
  EXPECT_EQ(s->pg_fault, 5000u * 4096);
  EXPECT_EQ(s->pg_maj_fault, 60u * 4096);
}

TEST(Swap, NoSwapSpaceIsZeroPercentAndMissingVmstatFails) {
  FixtureTree proc, sys;
  proc.write("meminfo", "MemTotal: 100 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  // The meminfo text is complete enough for swap, so the failure here comes from the absent vmstat
  // alone.
  EXPECT_FALSE(swap(roots_of(proc, sys)));
  // A single counter is enough for vmstat to be accepted; the others may be absent.
  proc.write("vmstat", "pswpin 0\n");
  auto s = swap(roots_of(proc, sys));
  ASSERT_TRUE(s);
  // With a total of 0 the share would be 0 / 0, so the reader has to give a plain 0 instead of
  // NaN.
  EXPECT_EQ(s->used_percent, 0.0);
}

// The share comes from the change between two samples. The file does not change between them, so
// both the busy and the total difference are 0, and the result must be 0 and not a division by
// zero. The zero interval keeps the test from waiting.
TEST(Cpu, FixedCountersGiveZeroAndMalformedFails) {
  FixtureTree proc, sys;
  proc.write("stat", "cpu  100 0 50 1000 10 0 0 0 0 0\ncpu0 100 0 50 1000 10 0 0 0 0 0\n");
  auto p = cpu_percent(roots_of(proc, sys), std::chrono::milliseconds(0));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 0.0);
  // A stat file without the summed cpu line is an error, not a share of 0.
  proc.write("stat", "intr 5\n");
  EXPECT_FALSE(cpu_percent(roots_of(proc, sys), std::chrono::milliseconds(0)));
}

// After two header lines each row has eight receive columns and then eight transmit columns, so
// bytes sent is the ninth figure. The eth0 row gives distinct values to the checked columns, so a
// shifted index shows up, and its first figure is the largest 64-bit value, which a signed parse
// would reject or spoil. The result keeps the order of the file.
TEST(Net, CountersFromNetDev) {
  FixtureTree proc, sys;
  proc.write("net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n"
             "    lo:     100       2    0    0    0     0          0         0      100       2    0    0    0 "
             "    0       0          0\n"
             "  eth0: 18446744073709551615 10 1 2 3 0 0 0 2000 20 4 5 6 0 0 0\n");
  auto list = net_io(roots_of(proc, sys));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "lo");
  const auto& e = (*list)[1];
  EXPECT_EQ(e.name, "eth0");
  EXPECT_EQ(e.bytes_recv, 18446744073709551615u);
  EXPECT_EQ(e.packets_recv, 10u);
  EXPECT_EQ(e.errin, 1u);
  EXPECT_EQ(e.dropin, 2u);
  EXPECT_EQ(e.fifoin, 3u);
  EXPECT_EQ(e.bytes_sent, 2000u);
  EXPECT_EQ(e.packets_sent, 20u);
  EXPECT_EQ(e.errout, 4u);
  EXPECT_EQ(e.dropout, 5u);
  EXPECT_EQ(e.fifoout, 6u);

  // Two header lines are still needed here, so that the short row is taken as data; three figures
  // are too few and the whole reading fails.
  proc.write("net/dev", "h\nh\n  eth0: 1 2 3\n");
  EXPECT_FALSE(net_io(roots_of(proc, sys)));
}

// The rows differ in length on purpose: sda has 17 figures after its name, while sda1 and dm-0
// have 11. Both lengths must parse, with the first 11 meaning the same in each.
TEST(Disk, CountersSerialAndDeviceMapperName) {
  FixtureTree proc, sys;
  proc.write("diskstats",
             "   8       0 sda 100 5 2000 30 200 6 4000 40 1 50 70 0 0 0 0 0 0\n"
             "   8       1 sda1 10 0 200 3 20 0 400 4 0 5 7\n"
             " 253       0 dm-0 1 2 3 4 5 6 7 8 9 10 11\n");
  // The udev file is named after the device's major and minor numbers, 8:0 for sda. Both serial
  // keys are present, to show that the full ID_SERIAL is chosen over the short one.
  sys.write("udev/b8:0", "S:disk/by-id/ata-x\nE:ID_SERIAL=WDC_WD10_ABC123\nE:ID_SERIAL_SHORT=ABC123\n");
  sys.write("class/block/dm-0/dm/name", "cryptdata\n");
  auto disks = disk_io(roots_of(proc, sys));
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 3u);
  const auto& sda = disks->at("sda");
  EXPECT_EQ(sda.name, "sda");
  EXPECT_EQ(sda.read_count, 100u);
  EXPECT_EQ(sda.merged_read_count, 5u);
  // diskstats counts sectors of 512 bytes, so 2000 sectors read make 1024000 bytes.
  EXPECT_EQ(sda.read_bytes, 2000u * 512);
  EXPECT_EQ(sda.read_time, 30u);
  EXPECT_EQ(sda.write_count, 200u);
  EXPECT_EQ(sda.merged_write_count, 6u);
  EXPECT_EQ(sda.write_bytes, 4000u * 512);
  EXPECT_EQ(sda.write_time, 40u);
  EXPECT_EQ(sda.iops_in_progress, 1u);
  EXPECT_EQ(sda.io_time, 50u);
  EXPECT_EQ(sda.weighted_io, 70u);
  EXPECT_EQ(sda.serial_number, "WDC_WD10_ABC123");
  EXPECT_EQ(sda.label, "");
  // sda1 is device 8:1, which has no udev file; that leaves the serial empty and does not fail the
  // reading.
  EXPECT_EQ(disks->at("sda1").serial_number, "");
  // The label is the device mapper name with its line end removed.
  EXPECT_EQ(disks->at("dm-0").label, "cryptdata");
  EXPECT_EQ(disks->at("dm-0").weighted_io, 11u);

  proc.write("diskstats", "8 0 sda 1 2 3\n");
  EXPECT_FALSE(disk_io(roots_of(proc, sys)));
}

// ---- temperature sensors ----

using testsupport::slurp;

// Each folder under testdata/sensors holds a /sys tree ("sys"), the sensors read from it
// ("sensors.json", one sensor a line) and the reading's error ("error.txt", absent when none):
//   hwmon-order-and-limits: folders and files in lexical order (hwmon10 before hwmon2, temp10
//     before temp1), labels trimmed, lowered and joined with "_" (white space only: no suffix),
//     limits where readable, no other kinds of input;
//   unreadable-inputs-counted: unreadable inputs and a chip without a name are counted as
//     warnings, the rest kept;
//   device-directory: the device folder's inputs when the chip has none of its own;
//   thermal-zones-without-hwmon-inputs: thermal zones only when no chip has inputs.
TEST(Sensors, FixtureTreesGiveTheirGoldenReadings) {
  int cases = 0;
  for (const auto& dir : std::filesystem::directory_iterator(QARN_HOSTSTAT_TESTDATA "/sensors")) {
    ++cases;
    const std::string name = dir.path().filename();
    // The paths are set by hand because these trees are checked-in folders, not FixtureTree
    // objects.
    Roots roots;
    roots.proc = (dir.path() / "proc").string();
    roots.sys = (dir.path() / "sys").string();
    roots.udev_data = (dir.path() / "udev").string();
    auto r = temperatures(roots);
    std::string want = slurp(dir.path() / "sensors.json");
    // The golden file has one sensor a line for easy reading, while the encoder writes no line
    // breaks, so they are dropped before the comparison.
    std::erase(want, '\n');
    EXPECT_EQ(json::encode(r.sensors).value(), want) << name;
    std::string error = slurp(dir.path() / "error.txt");
    if (error.ends_with('\n')) error.pop_back();
    // Sensors and error are compared independently, since one reading can carry both: the sensors
    // that could be read and a warning about the rest.
    EXPECT_EQ(r.error ? r.error->message() : "", error) << name;
  }
  // The count catches a missing or misplaced data folder, which would otherwise pass with no
  // comparison made. It must be raised when a folder is added.
  EXPECT_EQ(cases, 4);
}

// Empty trees mean a machine without sensors, which is a valid empty answer and not an error.
TEST(Sensors, NoSensorsAtAll) {
  FixtureTree proc, sys;
  auto r = temperatures(roots_of(proc, sys));
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.sensors.empty());
}

// ---- processes ----

// A /proc/<pid>/stat line with the fields the reader uses; the rest are zero.
std::string stat_line(int pid, std::string_view comm, char state, long utime, long stime, std::uint64_t start, long rss,
                      long blkio) {
  std::string s = std::to_string(pid) + " (" + std::string(comm) + ") " + state;
  // The loop writes the fields after the state, which is field 3 of the line, so index i is field
  // i + 3: 11 and 12 are fields 14 and 15 (utime, stime), 19 is field 22 (starttime), 21 is field
  // 24 (rss) and 39 is field 42 (block I/O delay).
  for (int i = 1; i <= 50; ++i) {
    long v = 0;
    if (i == 11) v = utime;
    if (i == 12) v = stime;
    // The start time is appended separately because it is an unsigned 64-bit number and may not
    // fit the long used for the other fields.
    if (i == 19) {
      s += " " + std::to_string(start);
      continue;
    }
    if (i == 21) v = rss;
    if (i == 39) v = blkio;
    s += " " + std::to_string(v);
  }
  return s + "\n";
}

// A /proc tree with a given boot time, to which processes are added one by one. It owns the
// directories, so it must outlive the listing and its Process objects. Tick rate and page size
// come from the running system, so expected values must be computed from hz and page, not written
// as constants.
struct ProcFixture {
  FixtureTree proc, sys;
  long hz = ::sysconf(_SC_CLK_TCK);
  std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

  double seconds(long ticks) const { return static_cast<double>(ticks) / static_cast<double>(hz); }

  explicit ProcFixture(std::int64_t btime) {
    proc.write("stat", "cpu  1 2 3 4\nbtime " + std::to_string(btime) + "\nprocesses 9\n");
    // A directory whose name is not a number must be passed over by the listing; the size checks
    // in the tests would be one too high otherwise.
    proc.write("self/stat", "not a process directory");
  }
  // Empty io or statm text means the file is not created, whereas cmdline is written even when
  // empty. An empty command line and a missing one are different cases, so a test that needs the
  // latter removes the file afterwards.
  void add(int pid, std::string_view stat, std::string_view cmdline, std::string_view io = "",
           std::string_view statm = "") const {
    std::string dir = std::to_string(pid) + "/";
    proc.write(dir + "stat", stat);
    proc.write(dir + "cmdline", cmdline);
    if (!io.empty()) proc.write(dir + "io", io);
    if (!statm.empty()) proc.write(dir + "statm", statm);
  }
  Roots roots() const { return roots_of(proc, sys); }
};

// Moves the match out of the list, so look up a given pid once per listing. A missing pid throws,
// which ends the test as a failure.
Process find(std::vector<Process>& list, int pid) {
  for (auto& p : list)
    if (p.pid() == pid) return std::move(p);
  throw std::runtime_error("no such process");
}

TEST(Processes, ReadingsOfOneProcess) {
  // The name holds a space and parentheses, so the reader has to look for the last closing
  // parenthesis to find where the fields begin.
  ProcFixture f(1700000000);
  f.add(100, stat_line(100, "my (odd) name", 'S', 250, 50, 12345, 2560, 7),
        std::string_view("/bin/my\0--flag\0x y\0", 18),
        "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n",
        "9000 2631 400 10 0 700 0\n");
  auto list = processes(f.roots());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  Process p = find(*list, 100);

  EXPECT_EQ(p.name().value(), "my (odd) name");
  auto t = p.times();
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->user, f.seconds(250));
  EXPECT_DOUBLE_EQ(t->system, f.seconds(50));
  EXPECT_DOUBLE_EQ(t->iowait, f.seconds(7));
  EXPECT_EQ(t->idle, 0.0);
  EXPECT_EQ(p.memory_rss().value(), 2631 * f.page);  // statm's, not the 2560 of stat
  EXPECT_EQ(p.status().value(), "sleep");
  // At 100 ticks a second, for example, 12345 ticks are 123450 ms after boot, giving
  // 1700000123450.
  EXPECT_EQ(p.create_time_ms().value(), 1700000000000 + 12345 * 1000 / f.hz);
  EXPECT_EQ(p.command_line().value(), "/bin/my --flag x y");
  auto io = p.io();
  ASSERT_TRUE(io);
  // The counts are the system calls (syscr, syscw) and the byte figures are the storage ones, so
  // rchar and wchar, set to 1 and 2 here, must not appear.
  EXPECT_EQ(io->read_count, 3u);
  EXPECT_EQ(io->write_count, 4u);
  EXPECT_EQ(io->read_bytes, 4096u);
  EXPECT_EQ(io->write_bytes, 8192u);
}

TEST(Processes, KernelThreadZombieCutNamesAndVanishedProcess) {
  ProcFixture f(1700000000);
  f.add(2, stat_line(2, "kthreadd", 'S', 0, 0, 0, 0, 0), "");
  f.add(300, stat_line(300, "defunct", 'Z', 1, 1, 10, 0, 0), "", "", "0 0 0 0 0 0 0\n");
  // The kernel cuts names to 15 characters. The base name of the first argument begins with the
  // cut name, so the longer form replaces it. The explicit length is needed because the text
  // contains NUL bytes.
  f.add(400, stat_line(400, "very-long-proce", 'R', 0, 0, 0, 0, 0),
        std::string_view("/usr/bin/very-long-process-name\0--flag\0", 39));
  f.add(401, stat_line(401, "python-script-x", 'R', 0, 0, 0, 0, 0), std::string_view("python3\0x.py\0", 13));
  f.proc.mkdir("500");  // listed, then gone
  auto list = processes(f.roots());
  ASSERT_TRUE(list);
  // The empty directory counts as a process: its files failing to read affects only its own
  // readings, not the listing.
  ASSERT_EQ(list->size(), 5u);

  Process kthread = find(*list, 2);
  EXPECT_EQ(kthread.command_line().value(), "");
  EXPECT_EQ(kthread.name().value(), "kthreadd");
  Process zombie = find(*list, 300);
  EXPECT_EQ(zombie.status().value(), "zombie");
  EXPECT_EQ(zombie.memory_rss().value(), 0u);
  EXPECT_EQ(find(*list, 400).name().value(), "very-long-process-name");
  EXPECT_EQ(find(*list, 401).name().value(), "python-script-x");  // the program does not begin with it

  Process gone = find(*list, 500);
  EXPECT_FALSE(gone.times());
  EXPECT_FALSE(gone.name());
  EXPECT_FALSE(gone.memory_rss());
  EXPECT_FALSE(gone.status());
  EXPECT_FALSE(gone.create_time_ms());
  EXPECT_FALSE(gone.command_line());
  EXPECT_FALSE(gone.io());
}

// The resident size is statm's second field, in pages; the rss field of stat (an estimate that a
// stopped process may even report as 0) never stands in for it.
TEST(Processes, ResidentSizeFromStatm) {
  struct Case {
    std::string_view statm;  // empty: no such file
    std::optional<std::uint64_t> pages;
    std::string_view error;  // the message's end
  };
  const Case table[] = {
      {"9000 2631 400 10 0 700 0\n", 2631, ""},
      {"2040 20 18 3 0 20 0", 20, ""},  // without a line end
      {"0 0 0 0 0 0 0\n", 0, ""},
      {"", std::nullopt, "/statm: No such file or directory"},
      {"\n", std::nullopt, "/statm: no resident size"},
      {"9000\n", std::nullopt, "/statm: no resident size"},
      {"9000 -5 1 1 0 1 0\n", std::nullopt, "/statm: no resident size"},
      {"9000 12k 1 1 0 1 0\n", std::nullopt, "/statm: no resident size"},
      {"1 18446744073709551615 0 0 0 0 0\n", std::nullopt, "/statm: no resident size"},  // bytes past 64 bits
  };
  // Each row gets a fresh fixture, so a statm file from an earlier row cannot stand in for one
  // that should be missing.
  for (const auto& c : table) {
    ProcFixture f(1700000000);
    f.add(9, stat_line(9, "stopped", 'T', 0, 0, 0, 0, 0), "", "", c.statm);
    auto list = processes(f.roots());
    ASSERT_TRUE(list);
    auto rss = (*list)[0].memory_rss();
    if (c.pages) {
      ASSERT_TRUE(rss) << c.statm << ": " << rss.error().message();
      EXPECT_EQ(*rss, *c.pages * f.page) << c.statm;
    } else {
      ASSERT_FALSE(rss) << c.statm;
      // Only the end of the message is compared, because it begins with a temporary path.
      EXPECT_TRUE(rss.error().message().ends_with(c.error)) << rss.error().message();
    }
    EXPECT_EQ((*list)[0].status().value(), "stop") << c.statm;  // stat itself still reads
  }
}

// A kernel thread (flag 0x00200000 among the process flags, the seventh field after the name) has
// no memory and no arguments: it reads as resident 0 with an empty command line, and needs
// neither file. Another process without them cannot be read.
TEST(Processes, KernelThreadsNeedNoStatmOrCommandLine) {
  // Replaces the flags in a finished stat line. After the last ") " the position is at the state;
  // skipping six fields from there lands on the flags.
  auto with_flags = [](std::string line, std::string_view flags) {
    std::size_t at = line.rfind(") ") + 2;
    for (int field = 0; field < 6; ++field) at = line.find(' ', at) + 1;
    return line.replace(at, line.find(' ', at) - at, flags);
  };
  ProcFixture f(1700000000);
  // 69238880 is 0x04208060, which contains 0x00200000; the 4194560 used below is 0x00400100, which
  // does not. Both lines carry an rss of 5, so the 0 expected for the kernel thread cannot have
  // come from stat.
  f.add(2, with_flags(stat_line(2, "kworker/0:1-events_long", 'I', 0, 0, 0, 5, 0), "69238880"), "");
  f.add(3, with_flags(stat_line(3, "not-a-kernel-thread", 'S', 0, 0, 0, 5, 0), "4194560"), "");
  f.proc.remove("2/cmdline");
  f.proc.remove("3/cmdline");
  auto list = processes(f.roots());
  ASSERT_TRUE(list);
  Process kernel = find(*list, 2);
  EXPECT_EQ(kernel.memory_rss().value(), 0u);
  EXPECT_EQ(kernel.command_line().value(), "");
  EXPECT_EQ(kernel.name().value(), "kworker/0:1-events_long");
  EXPECT_EQ(kernel.status().value(), "idle");
  Process other = find(*list, 3);
  EXPECT_FALSE(other.memory_rss());
  EXPECT_FALSE(other.command_line());
}

// Command lines around the first read's 4,096 bytes are read whole.
TEST(Processes, CommandLinesAroundTheFirstReadSize) {
  // The sizes lie one below, exactly at and one above 4096, then at two full reads and well past
  // them. Exact multiples matter because a completely filled buffer does not tell whether more
  // follows.
  for (std::size_t size : {4095u, 4096u, 4097u, 8192u, 10000u}) {
    ProcFixture f(1700000000);
    std::string args(size, 'a');
    // One NUL in the middle makes two arguments, and the last has no NUL after it, so the reader
    // must not drop the final byte.
    args[size / 2] = '\0';
    f.add(9, stat_line(9, "long", 'S', 0, 0, 0, 0, 0), args);
    auto list = processes(f.roots());
    ASSERT_TRUE(list);
    std::string want = args;
    want[size / 2] = ' ';
    EXPECT_EQ((*list)[0].command_line().value(), want) << size;
  }
}

TEST(Processes, LifetimeCpuPercent) {
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  {
    ProcFixture f(now_s - 1000);  // started at boot, 1000 s ago, with 100 s of CPU
    long ticks = 100 * f.hz;
    // User, system and I/O wait time are 50, 25 and 25 s. All three count: 100 s over 1000 s is 10
    // percent, and leaving out the wait would give 7.5.
    f.add(7, stat_line(7, "busy", 'R', ticks / 2, ticks / 4, 0, 0, ticks / 4), "");
    auto list = processes(f.roots());
    ASSERT_TRUE(list);
    auto p = (*list)[0].cpu_percent();
    ASSERT_TRUE(p);
    // The clock runs on between the fixture and the reading; 5 extra seconds would lower the
    // result to about 9.95, so the tolerance covers a delay of that order.
    EXPECT_NEAR(*p, 10.0, 0.05);
  }
  {
    ProcFixture f(now_s + 1000);  // a start time in the future gives 0
    f.add(7, stat_line(7, "busy", 'R', 100, 100, 0, 0, 0), "");
    auto list = processes(f.roots());
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].cpu_percent().value(), 0.0);
  }
}

// Boot and start times whose milliseconds leave 64 bits: the creation time cannot be read, and
// neither can the CPU share that stands on it; the other readings are unaffected.
TEST(Processes, StartTimePastTheRangeIsUnreadable) {
  struct Case {
    std::int64_t btime;
    std::uint64_t start_ticks;
    bool created_readable;
  };
  // The largest boot time in seconds whose milliseconds still fit. Multiplied back it leaves 807
  // ms below the limit, so a start of 0 ticks fits while 1000000 ticks go over.
  const std::int64_t max_boot_s = std::numeric_limits<std::int64_t>::max() / 1000;
  const Case table[] = {
      {1700000000, std::numeric_limits<std::uint64_t>::max(), false},  // start ticks alone past the range
      {std::numeric_limits<std::int64_t>::max(), 0, false},            // boot seconds times 1000
      {std::numeric_limits<std::int64_t>::min(), 0, false},
      {max_boot_s, 1000000, false},                                    // their sum
      {max_boot_s, 0, true},                                           // the last that fits
  };
  for (const auto& c : table) {
    ProcFixture f(c.btime);
    f.add(9, stat_line(9, "odd", 'S', 100, 100, c.start_ticks, 10, 0), std::string_view("odd\0", 4), "syscr: 1\n",
          "20 10 0 0 0 0 0\n");
    auto list = processes(f.roots());
    ASSERT_TRUE(list) << c.btime;
    Process& p = (*list)[0];
    auto created = p.create_time_ms();
    EXPECT_EQ(bool(created), c.created_readable) << c.btime << " " << c.start_ticks;
    if (!created) {
      // The message names the process's stat file even when the boot time is what takes the sum
      // out of range.
      EXPECT_EQ(created.error().message(), "parse " + f.proc.path("9/stat") + ": start time out of range");
      EXPECT_FALSE(p.cpu_percent());
    }
    EXPECT_TRUE(p.times());
    EXPECT_EQ(p.memory_rss().value(), 10 * f.page);
    EXPECT_EQ(p.status().value(), "sleep");
  }
}

TEST(Processes, CpuShareOfACreationTimeTooFarBackIsUnreadable) {
  // The creation time fits, but not the time elapsed since.
  ProcFixture f(std::numeric_limits<std::int64_t>::min() / 1000);
  f.add(9, stat_line(9, "old", 'S', 100, 100, 0, 0, 0), "");
  auto list = processes(f.roots());
  ASSERT_TRUE(list);
  // Division rounds toward zero, so the product is slightly above the minimum and fits.
  // Subtracting it from the current time then exceeds the 64-bit maximum, which is why only the
  // share fails.
  EXPECT_EQ((*list)[0].create_time_ms().value(), std::numeric_limits<std::int64_t>::min() / 1000 * 1000);
  auto share = (*list)[0].cpu_percent();
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().message(), "parse " + f.proc.path("9/stat") + ": start time out of range");
}

// Letters are case-sensitive: S is sleep, but s has no word. A letter without a word gives an
// empty string.
TEST(Processes, StateWords) {
  const std::pair<char, std::string_view> table[] = {
      {'A', "daemon"}, {'D', "blocked"}, {'E', "detached"}, {'I', "idle"}, {'L', "lock"},
      {'O', "orphan"}, {'R', "running"}, {'S', "sleep"},    {'T', "stop"}, {'t', "stop"},
      {'U', "blocked"}, {'W', "wait"},   {'Y', "system"},   {'Z', "zombie"}, {'X', ""},
      {'x', ""},       {'s', ""},
  };
  for (const auto& [letter, word] : table) EXPECT_EQ(state_word(letter), word) << letter;
}

// Every creation time is counted from boot, so without a btime line the listing fails as a whole
// instead of returning processes with wrong times.
TEST(Processes, MissingBootTimeFailsTheListing) {
  FixtureTree proc, sys;
  proc.write("stat", "cpu  1 2 3 4\n");
  EXPECT_FALSE(processes(roots_of(proc, sys)));
}

// ---- the live system: plausible figures ----

TEST(Live, PlausibleFigures) {
  Roots live;
  auto m = memory(live);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->used, m->total);
  EXPECT_LE(m->available, m->total);
  EXPECT_GT(m->used_percent, 0.0);
  EXPECT_LE(m->used_percent, 100.0);
  EXPECT_TRUE(swap(live));

  // A real interval is needed here, since the counters must move between the two samples.
  auto cpu = cpu_percent(live, std::chrono::milliseconds(50));
  ASSERT_TRUE(cpu);
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);

  auto net = net_io(live);
  ASSERT_TRUE(net);
  bool lo = false;
  for (const auto& i : *net) lo = lo || i.name == "lo";
  EXPECT_TRUE(lo);
  EXPECT_TRUE(disk_io(live));
}

TEST(Live, OwnProcess) {
  auto list = processes(Roots{});
  ASSERT_TRUE(list);
  Process self = find(*list, ::getpid());
  // The kernel takes this name from the executable file, so renaming the test binary breaks the
  // check. At 13 characters it is short enough not to be cut.
  EXPECT_EQ(self.name().value(), "hoststat_test");
  EXPECT_NE(self.command_line().value().find("hoststat_test"), std::string::npos);
  // The process is reading its own stat file at that moment, so it is necessarily on a CPU.
  EXPECT_EQ(self.status().value(), "running");
  EXPECT_GT(self.memory_rss().value(), 0u);
  EXPECT_TRUE(self.io());
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto created = self.create_time_ms().value();
  // The boot time is kept in whole seconds.
  EXPECT_LE(created, now_ms + 1000);
  // The lower bound only assumes that the test binary started within the last hour.
  EXPECT_GT(created, now_ms - 3600 * 1000);
}

// `sleep 600` under the given program name, ended with the test.
struct SleepChild {
  // The fork happens in the initializer, so both processes run the body. The child replaces itself
  // with sleep; if that fails it must leave through _exit, or it would carry on running the
  // remaining tests as a second copy.
  explicit SleepChild(const std::string& program) : pid(::fork()) {
    if (pid == 0) {
      ::execlp("sleep", program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SleepChild() {
    // After a failed fork pid is -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // A copy would kill and wait for the same pid twice, and by then the number could belong to
  // another process.
  SleepChild(const SleepChild&) = delete;
  SleepChild& operator=(const SleepChild&) = delete;
  const pid_t pid;
};

// A `sleep` child, running and then stopped: its resident size is what the kernel's exact
// reports give, statm's pages and the VmRSS that ps shows.
TEST(Live, ResidentSizeOfASleepChild) {
  SleepChild sleeper("sleep");
  const pid_t child = sleeper.pid;
  ASSERT_GT(child, 0);
  const std::string dir = "/proc/" + std::to_string(child) + "/";
  // Gives an empty string when the file cannot be opened, so a poll on a process that has gone
  // simply does not match.
  auto first_line = [](const std::string& path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
  };
  auto state = [&] {
    std::string stat = first_line(dir + "stat");
    auto close = stat.rfind(") ");
    return close == std::string::npos ? '?' : stat[close + 2];
  };
  // Reads the two reference figures without the library: the second statm field in pages, and the
  // VmRSS line, which is in kB. A figure that is not found stays at the caller's 0 and fails the
  // comparison.
  auto exact = [&](std::uint64_t& statm_bytes, std::uint64_t& vmrss_bytes) {
    std::istringstream statm(first_line(dir + "statm"));
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    statm_bytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::ifstream status(dir + "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) vmrss_bytes = std::stoull(line.substr(6)) * 1024;
  };
  // Until exec has happened the child is still a copy of the test process with its name and
  // memory. Waiting for the sleeping state as well lets start-up finish, so the resident size no
  // longer changes between the reads compared below.
  ASSERT_TRUE(testsupport::wait_until([&] { return first_line(dir + "comm") == "sleep" && state() == 'S'; }));
  for (bool stopped : {false, true}) {
    if (stopped) {
      ::kill(child, SIGSTOP);
      // Signals take effect asynchronously, so the stopped state has to be seen before anything is
      // measured.
      ASSERT_TRUE(testsupport::wait_until([&] { return state() == 'T'; }));
    }
    auto list = processes(Roots{});
    ASSERT_TRUE(list);
    auto rss = find(*list, child).memory_rss();
    ASSERT_TRUE(rss) << rss.error().message();
    std::uint64_t statm = 0, vmrss = 0;
    exact(statm, vmrss);
    EXPECT_GT(*rss, 0u) << "stopped: " << stopped;
    EXPECT_EQ(*rss, statm) << "stopped: " << stopped;
    EXPECT_EQ(*rss, vmrss) << "stopped: " << stopped;
  }
}

// The kernel's command line of a process whose arguments span several pages.
TEST(Live, LongCommandLineIsReadWhole) {
  // The long text is passed as argument zero, so it appears in the command line while the program
  // that runs is still sleep.
  const std::string program(9000, 'p');
  SleepChild sleeper(program);
  const pid_t child = sleeper.pid;
  ASSERT_GT(child, 0);
  const std::string want = program + " 600";
  std::string got;
  // Right after the fork the child still shows the command line of the test, so the reading is
  // repeated until the expected one appears. The last value is kept outside the lambda, and only
  // its length is printed on failure.
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto list = processes(Roots{});
    if (!list) return false;
    for (auto& p : *list)
      if (p.pid() == child) got = p.command_line().value_or("");
    return got == want;
  })) << got.size();
}

// ---- JSON keys ----

TEST(Json, KeysInRecordOrder) {
  DiskCounters d;
  d.read_count = 1;
  d.name = "sda";
  d.serial_number = "S<1>";
  EXPECT_EQ(json::encode(d).value(),
            R"({"readCount":1,"mergedReadCount":0,"writeCount":0,"mergedWriteCount":0,"readBytes":0,)"
            R"("writeBytes":0,"readTime":0,"writeTime":0,"iopsInProgress":0,"ioTime":0,"weightedIO":0,)"
            R"("name":"sda","serialNumber":"S\u003c1\u003e","label":""})");
  HostSwap s;
  s.used_percent = 12.5;
  EXPECT_EQ(json::encode(s).value(),
            R"({"total":0,"used":0,"free":0,"usedPercent":12.5,"sin":0,"sout":0,"pgIn":0,"pgOut":0,)"
            R"("pgFault":0,"pgMajFault":0})");
  // The values are given by position, so reordering the members of the record would change this
  // result as well as the key order.
  EXPECT_EQ(json::encode(TemperatureSensor{"nvme", 38.85, 0, 84.85}).value(),
            R"({"sensorKey":"nvme","temperature":38.85,"sensorHigh":0,"sensorCritical":84.85})");
  CpuTimes t;
  t.user = 1.5;
  EXPECT_EQ(json::encode(t).value(),
            R"({"cpu":"cpu","user":1.5,"system":0,"idle":0,"nice":0,"iowait":0,"irq":0,"softirq":0,)"
            R"("steal":0,"guest":0,"guestNice":0})");
  EXPECT_EQ(json::encode(ProcessIO{1, 2, 3, 4}).value(),
            R"({"readCount":1,"writeCount":2,"readBytes":3,"writeBytes":4})");
}

}  // namespace
}  // namespace qarn::hoststat
