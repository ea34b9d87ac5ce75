/*
 * These tests build a process table from fixture files, list it through GetProcessList and look
 * records up by process id, because the list's order depends on which reading finishes first. Disk
 * differences need two listings over the same cache, with the io files rewritten in between.
 * Processes with missing files check that one unreadable entry is skipped, and a missing boot time
 * that the listing fails as a whole. The last test lists the real host and looks for its own
 * process.
 */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/systeminfo/detail/process.hpp"
#include "backend/systeminfo/detail/state_access.hpp"
#include "tests/support/fixture_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::systeminfo::detail {
namespace {

using testsupport::FixtureTree;

std::string stat_line(int pid, std::string_view comm, char state, long start, long rss) {
  std::string s = std::to_string(pid) + " (" + std::string(comm) + ") " + state;
  // The loop writes the fields after the state, so i is the field's number in stat less 3: 11 is
  // user time (field 14), 19 the start time (22) and 21 the resident pages (24).
  for (int i = 1; i <= 50; ++i) s += " " + std::to_string(i == 19 ? start : i == 21 ? rss : i == 11 ? 100 : 0);
  return s + "\n";
}

// statm with the resident size in pages; the other fields do not matter.
std::string statm_report(long resident) { return "9000 " + std::to_string(resident) + " 300 10 0 800 0\n"; }

// The numbers of system calls are fixed at 7 and 8, which lets a test tell read_count from
// read_bytes.
std::string io_report(std::uint64_t read_bytes, std::uint64_t write_bytes) {
  return "rchar: 0\nwchar: 0\nsyscr: 7\nsyscw: 8\nread_bytes: " + std::to_string(read_bytes) +
         "\nwrite_bytes: " + std::to_string(write_bytes) + "\ncancelled_write_bytes: 0\n";
}

class ProcessList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start times are shown in the local zone.
    tz_.emplace("TZ", "UTC");
    ::tzset();
    roots_.proc = proc_.root();
    roots_.sys = sys_.root();
    // Start times in stat count from boot, so the btime line is needed to turn them into dates;
    // without it the whole listing fails.
    proc_.write("stat", "cpu  1 1 1 1\nbtime 1700000000\n");
  }
  void TearDown() override {
    // The ScopedEnv ends before tzset is called, so the C library reads TZ as it stands
    // afterwards.
    tz_.reset();
    ::tzset();
  }
  // Without statm the resident size cannot be read.
  void add(int pid, std::string_view stat, std::string_view cmdline, std::string_view io,
           std::string_view statm = statm_report(1)) {
    std::string dir = std::to_string(pid) + "/";
    proc_.write(dir + "stat", stat);
    proc_.write(dir + "cmdline", cmdline);
    // An empty text means that the file is not written. It does not remove one left by an earlier
    // add for the same id.
    if (!io.empty()) proc_.write(dir + "io", io);
    if (!statm.empty()) proc_.write(dir + "statm", statm);
  }
  // The pointer leads into the list and is valid only while the list lives unchanged; an absent id
  // gives null.
  static const ProcessInfo* find(const std::vector<ProcessInfo>& list, int pid) {
    for (const auto& p : list)
      if (p.PID == pid) return &p;
    return nullptr;
  }

  FixtureTree proc_, sys_;
  hoststat::Roots roots_;
  IOCache cache_;
  concurrent::WorkerPool pool_{2};
  std::optional<testsupport::ScopedEnv> tz_;
};

TEST_F(ProcessList, RecordsSkippedProcessesAndDiskDeltas) {
  long hz = ::sysconf(_SC_CLK_TCK);
  // The resident size is statm's (123 pages), not stat's (100).
  add(1, stat_line(1, "init", 'S', 0, 100), std::string_view("/sbin/init\0splash\0", 18), io_report(4096, 8192),
      statm_report(123));
  add(2, stat_line(2, "kthreadd", 'S', 0, 0), "", io_report(0, 0));
  // A start of 5 * hz ticks is five seconds after boot, so 22:13:20 becomes 22:13:25 below.
  add(30, stat_line(30, "defunct", 'Z', 5 * hz, 0), "", io_report(10, 20), statm_report(0));
  // The kernel keeps 15 characters of a name, which is where this one is cut; the full name
  // expected below comes from the command line. The explicit lengths keep the NUL bytes that
  // separate arguments.
  add(40, stat_line(40, "very-long-proce", 'R', 0, 1), std::string_view("/opt/very-long-process\0", 23),
      io_report(0, 0));
  add(50, stat_line(50, "noio", 'S', 0, 1), "x", "");  // IO counters unreadable: skipped
  proc_.mkdir("60");                                    // vanished: skipped
  add(70, stat_line(70, "nostatm", 'S', 0, 1), "y", io_report(0, 0), "");  // resident size unreadable: skipped

  // No pool threads leaves all the work to the caller, and eight are more than there are
  // processes. The fresh cache makes each round a first sighting.
  for (unsigned workers : {0u, 8u}) {
    IOCache cache;
    concurrent::WorkerPool pool(workers);
    auto list = GetProcessList(roots_, cache, pool);
    ASSERT_TRUE(list) << list.error().message();
    // Seven ids were added and 50, 60 and 70 are skipped, which leaves four.
    ASSERT_EQ(list->size(), 4u) << workers;
    const ProcessInfo* init = find(*list, 1);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Name, "init");
    EXPECT_EQ(init->CommandLine, "/sbin/init splash");
    EXPECT_EQ(init->Status, std::vector<std::string>{"sleep"});
    EXPECT_EQ(init->User, "");
    EXPECT_EQ(init->StartTime, "2023-11-14 22:13:20");
    EXPECT_EQ(init->MemoryUsage, 123u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(init->IO.read_bytes, 4096u);
    EXPECT_EQ(init->IO.read_count, 7u);
    EXPECT_EQ(init->DiskRW.Read, 0u);
    ASSERT_TRUE(init->CpuTime);
    // The stat line gives 100 ticks of user time, which is one second where the clock runs at 100
    // ticks a second.
    EXPECT_DOUBLE_EQ(init->CpuTime->user, 100.0 / static_cast<double>(hz));
    EXPECT_EQ(find(*list, 2)->CommandLine, "");
    EXPECT_EQ(find(*list, 30)->Status, std::vector<std::string>{"zombie"});
    EXPECT_EQ(find(*list, 30)->StartTime, "2023-11-14 22:13:25");
    EXPECT_EQ(find(*list, 40)->Name, "very-long-process");
    EXPECT_FALSE(find(*list, 50));
    EXPECT_EQ(find(*list, 30)->MemoryUsage, 0u);
    EXPECT_FALSE(find(*list, 70));
  }
}

TEST_F(ProcessList, SecondListingGivesBytesInBetweenAndResetGivesNewCount) {
  add(1, stat_line(1, "a", 'S', 0, 1), "a", io_report(4096, 8192));
  add(2, stat_line(2, "b", 'S', 0, 1), "b", io_report(1'000'000, 5));
  ASSERT_TRUE(GetProcessList(roots_, cache_, pool_));

  add(1, stat_line(1, "a", 'S', 0, 1), "a", io_report(4096 + 512, 8192 + 1024));
  // The cache knows only the id, so the new process is noticed through its lower counter: reads of
  // 300 are below 1,000,000 and count whole, while writes stayed at 5 and give 0.
  add(2, stat_line(2, "b2", 'S', 0, 1), "b2", io_report(300, 5));  // id reused by a new process
  auto list = GetProcessList(roots_, cache_, pool_);
  ASSERT_TRUE(list);
  EXPECT_EQ(find(*list, 1)->DiskRW.Read, 512u);
  EXPECT_EQ(find(*list, 1)->DiskRW.Write, 1024u);
  EXPECT_EQ(find(*list, 2)->DiskRW.Read, 300u);
  EXPECT_EQ(find(*list, 2)->DiskRW.Write, 0u);
}

// The cache belongs to the State that the start-up makes, not to the process: a second State
// starts empty, and each one's differences are against its own previous listing.
TEST_F(ProcessList, EachStateKeepsItsOwnCache) {
  add(1, stat_line(1, "a", 'S', 0, 1), "a", io_report(4096, 8192));
  State first(roots_), second(roots_);
  ASSERT_TRUE(first.GetProcessList());
  add(1, stat_line(1, "a", 'S', 0, 1), "a", io_report(4096 + 100, 8192 + 200));
  auto seen_before = first.GetProcessList();
  // The second State meets the process for the first time with the counters already raised, so it
  // reports 0 where the first reports 100 and 200.
  auto seen_first = second.GetProcessList();
  ASSERT_TRUE(seen_before && seen_first);
  EXPECT_EQ(find(*seen_before, 1)->DiskRW.Read, 100u);
  EXPECT_EQ(find(*seen_before, 1)->DiskRW.Write, 200u);
  EXPECT_EQ(find(*seen_first, 1)->DiskRW.Read, 0u);
  EXPECT_EQ(find(*seen_first, 1)->DiskRW.Write, 0u);
  EXPECT_EQ(StateAccess::iocache(first).size(), 1u);
  EXPECT_EQ(StateAccess::iocache(second).size(), 1u);
}

TEST_F(ProcessList, EveryProcessSkippedGivesAnEmptyList) {
  // The directory has no files in it, so its only process is skipped, yet the listing succeeds.
  proc_.mkdir("7");
  auto list = GetProcessList(roots_, cache_, pool_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(json::encode(*list).value(), "[]");
}

TEST_F(ProcessList, UnreadableTableFails) {
  // This replaces the stat file from SetUp with one that has no btime line.
  proc_.write("stat", "cpu 1 1 1 1\n");
  auto list = GetProcessList(roots_, cache_, pool_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("failed to get process list: ")) << list.error().message();
}

TEST_F(ProcessList, JsonKeys) {
  ProcessInfo p;
  p.PID = 9;
  p.Name = "a&b";
  p.Status = {"sleep"};
  p.StartTime = "2023-11-14 22:13:20";
  p.DiskRW = {1, 2};
  // The exact text pins the order of the keys as well as their names, the escaped ampersand, and
  // null for CPU times that could not be read.
  EXPECT_EQ(json::encode(p).value(),
            R"({"pid":9,"name":"a\u0026b","cpuPercent":0,"memoryUsage":0,"status":["sleep"],"user":"",)"
            R"("startTime":"2023-11-14 22:13:20","commandLine":"",)"
            R"("io":{"readCount":0,"writeCount":0,"readBytes":0,"writeBytes":0},)"
            R"("diskrw":{"read":1,"write":2},"cpuTime":null})");
}

TEST(ProcessListLive, OwnProcessIsListed) {
  IOCache cache;
  // No pool threads: the calling thread reads its own state while it runs. A pool thread may
  // read it while the caller waits, and then finds it sleeping.
  concurrent::WorkerPool pool(0);
  auto list = GetProcessList(hoststat::Roots{}, cache, pool);
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const auto& p : *list) {
    EXPECT_EQ(p.Status.size(), 1u);
    EXPECT_EQ(p.User, "");
    if (p.PID == ::getpid()) {
      found = true;
      // This is the name of the test program, so the test must be built as systeminfo_test. It has
      // exactly 15 characters and is not cut.
      EXPECT_EQ(p.Name, "systeminfo_test");
      EXPECT_EQ(p.Status[0], "running");
      EXPECT_GT(p.MemoryUsage, 0u);
      EXPECT_TRUE(p.CpuTime);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qarn::systeminfo::detail
