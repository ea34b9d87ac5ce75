#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cidwatch/cidwatch.hpp"
#include "cidwatch/detail/scan.hpp"
#include "tests/support/fixture_tree.hpp"

namespace qarn::cidwatch {
namespace {

using namespace detail;

namespace fs = std::filesystem;

const std::string kX = "9b1c6f1a7e0d4c3b2a19f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3";
const std::string kY = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";

using testsupport::FixtureTree;

TEST(IsNumeric, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},       {"0", true},   {"1432", true}, {"self", false}, {"12a", false},
      {"-1", false},    {"+1", false}, {" 1", false},  {"1.0", false},
      {"١٢٣", false},  // Arabic-Indic digits are digits, but not 0-9
      {"１２", false},  // full-width digits
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(isNumeric(s), want) << s;
}

TEST(FilterMinus, KeepsOrder) {
  EXPECT_EQ(filterMinus({"0::", "user.slice", "user-1000.slice", "session-3.scope", "x"}),
            (std::vector<std::string_view>{"user-1000.slice", "session-3.scope"}));
  EXPECT_TRUE(filterMinus({}).empty());
  EXPECT_TRUE(filterMinus({"a", ""}).empty());
}

TEST(ExtractContainerID, ControlGroupLines) {
  FixtureTree dir;
  const std::string long_line(70000, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0::/system.slice/docker-" + kX + ".scope\n", kX},
      {"0::/machine.slice/libpod-" + kX + ".scope\n", kX},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "3"},
      {"0::/system.slice/containerd.service\n", ""},
      {"0::/\n", ""},
      {"0::/kubepods.slice/cri-containerd-" + kX + ".scope\n", ""},
      {"12:pids:/docker/" + kX + "\n", ""},
      {"", ""},
      // the last line needs no line end; a carriage return before it is dropped
      {"0::/system.slice/docker-" + kX + ".scope", kX},
      {"0::/system.slice/docker-" + kX + ".scope\r\n", kX},
      // the first line with a hit wins, also after lines without one
      {"12:pids:/docker/" + kY + "\n1:name=systemd:/\n0::/system.slice/docker-" + kX + ".scope\n", kX},
      {"0::/system.slice/docker-" + kX + ".scope\n0::/system.slice/docker-" + kY + ".scope\n", kX},
      // of two hits in one line the leftmost segment wins
      {"0::/machine.slice/libpod-" + kX + ".scope/container/docker-" + kY + ".scope\n", kX},
      // a hit without an id is still the first hit
      {"0::/a/docker-.scope/docker-" + kX + ".scope\n", ""},
      {"0::/system.slice/docker-" + kX + ".scope.d\n", ""},
      // a hit before a line above 64 KiB is found
      {"0::/system.slice/docker-" + kX + ".scope\n" + long_line + "\n", kX},
      // the longest line allowed
      {std::string(65535 - 10, 'b') + "/a-3.scope\n0::/\n", "3"},
  };
  int n = 0;
  for (const auto& [content, want] : cases) {
    const auto name = std::to_string(n++) + "/cgroup";
    dir.write(name, content);
    auto got = extractContainerID(dir.path(name));
    ASSERT_TRUE(got.has_value()) << content.substr(0, 100) << ": " << got.error().message();
    EXPECT_EQ(*got, want) << content.substr(0, 100);
  }
}

TEST(ExtractContainerID, Failures) {
  FixtureTree dir;
  const std::string long_line(65536, 'a');
  // a line above 64 KiB ends the reading before a later hit
  for (const std::string& content : {long_line + "\n0::/system.slice/docker-" + kX + ".scope\n",
                                     long_line, std::string(200000, 'c')}) {
    dir.write("long", content);
    auto got = extractContainerID(dir.path("long"));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("line longer than 64 KiB"), std::string::npos);
  }
  auto missing = extractContainerID((dir.path() / "gone/cgroup").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("open "), std::string::npos);
  // a directory opens but cannot be read
  fs::create_directories(dir.path() / "adir");
  EXPECT_FALSE(extractContainerID((dir.path() / "adir").string()).has_value());
}

// A small host process table: containers, a login session, a host process, and entries that
// must never be read.
void make_process_table(const FixtureTree& dir) {
  dir.write("1432/cgroup", "0::/system.slice/docker-" + kX + ".scope\n");
  dir.write("1440/cgroup", "0::/machine.slice/libpod-" + kY + ".scope\n");
  dir.write("27/cgroup", "0::/user.slice/user-1000.slice/session-3.scope\n");
  dir.write("1/cgroup", "0::/init.scope\n");
  dir.write("99/status", "Name: vanished\n");                               // its cgroup file is gone
  dir.write("sys/cgroup", "0::/system.slice/docker-" + kX + ".scope\n");      // not a number
  dir.write("net/cgroup", "0::/system.slice/docker-" + kX + ".scope\n");
  dir.write("88", "0::/system.slice/docker-" + kX + ".scope\n");              // a file, not a directory
  fs::create_directory_symlink("1432", dir.path() / "self");
  fs::create_directory_symlink("1440", dir.path() / "77");                 // numeric, but a link
}

TEST(ReadAndStoreContainerIDs, FixtureProcessTable) {
  FixtureTree dir;
  make_process_table(dir);
  ContainerMap pairs;
  concurrent::WorkerPool pool(2);
  auto done = ReadAndStoreContainerIDs(dir.path().string(), pairs, pool);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(pairs, (ContainerMap{{"1432", kX}, {"1440", kY}, {"27", "3"}}));
}

TEST(ReadAndStoreContainerIDs, LargeTableGivesEveryPair) {
  // Large enough to be read by several threads, with shares that do not divide evenly.
  FixtureTree dir;
  ContainerMap want;
  for (int pid = 1; pid <= 4321; ++pid) {
    std::string id = std::to_string(pid * 7919);
    bool in_container = pid % 7 != 0;
    dir.write(std::to_string(pid) + "/cgroup",
             in_container ? "0::/system.slice/docker-" + id + ".scope\n" : "0::/init.scope\n");
    if (in_container) want.emplace(std::to_string(pid), id);
  }
  // Pairs already in the map: one that the pass replaces, and two it leaves, among its own.
  want.insert_or_assign("0", "kept");
  want.insert_or_assign("2000a", "kept");
  for (unsigned threads : {0u, 1u, 4u}) {
    concurrent::WorkerPool pool(threads);
    ContainerMap pairs{{"0", "kept"}, {"2000a", "kept"}, {"1000", "replaced"}};
    ASSERT_TRUE(ReadAndStoreContainerIDs(dir.path().string(), pairs, pool).has_value());
    EXPECT_EQ(pairs, want) << threads << " threads";
  }
}

TEST(ReadAndStoreContainerIDs, UnreadableRootFails) {
  FixtureTree dir;
  ContainerMap pairs;
  concurrent::WorkerPool pool(1);
  auto done = ReadAndStoreContainerIDs((dir.path() / "missing").string(), pairs, pool);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "failed to read /proc directory: open " + (dir.path() / "missing").string() + ": No such file or directory");
  ASSERT_NE(done.error().cause(), nullptr);
  EXPECT_TRUE(pairs.empty());
}

TEST(ScanOnce, FailedPassKeepsThePreviousMap) {
  FixtureTree dir;
  make_process_table(dir);
  ProcessMap processMap;
  concurrent::WorkerPool pool(2);
  EXPECT_TRUE(processMap.snapshot()->empty());
  ASSERT_TRUE(scan_once(dir.path().string(), processMap, pool).has_value());
  EXPECT_EQ(processMap.snapshot()->size(), 3u);

  // A process ends: the next pass drops it.
  fs::remove_all(dir.path() / "27");
  ASSERT_TRUE(scan_once(dir.path().string(), processMap, pool).has_value());
  EXPECT_EQ(*processMap.snapshot(), (ContainerMap{{"1432", kX}, {"1440", kY}}));

  auto failed = scan_once((dir.path() / "missing").string(), processMap, pool);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(processMap.snapshot()->size(), 2u);
}

TEST(ScanTask, RequestsDuringPassesNeverSeeFewerPairs) {
  FixtureTree dir;
  constexpr int kProcesses = 2000;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    dir.write(std::to_string(pid) + "/cgroup", "0::/system.slice/docker-" + kX + ".scope\n");
  }
  ProcessMap processMap;
  std::atomic<std::size_t> fewest_after_first = kProcesses;
  std::atomic<int> full_reads = 0;
  {
    // Passes back to back, so that reads fall inside passes.
    auto task = ScanTask::start(dir.path().string(), processMap, std::chrono::milliseconds(0));
    ASSERT_TRUE(task) << task.error().message();
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        bool seen_full = false;
        // Bounded by count; stops once enough reads landed after the first pass.
        for (long i = 0; i < 50'000'000 && full_reads < 20000; ++i) {
          auto size = processMap.snapshot()->size();
          if (size == kProcesses) {
            seen_full = true;
            ++full_reads;
          } else if (seen_full && size < fewest_after_first) {
            fewest_after_first = size;
          }
        }
      });
    }
  }
  EXPECT_GE(full_reads.load(), 20000);
  EXPECT_EQ(fewest_after_first.load(), static_cast<std::size_t>(kProcesses));
}

}  // namespace
}  // namespace qarn::cidwatch
