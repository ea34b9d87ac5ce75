// The record of one sample: CPU from the previous sample's CPU count, memory share, mean network
// bytes, block IO over all entries; its JSON form and its log form.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/containers/containers.hpp"
#include "backend/containers/detail/stats.hpp"
#include "libs/docker/docker.hpp"

namespace qarn::containers {
namespace {

using detail::compute_stats;
using detail::fields_text;

// Has two names, so a test can tell that the first one is taken.
const docker::Container kWeb{.Id = "c1", .Names = {"/web", "/alias"}};

// Fixes memory at 50 of 200 and the process count at 3. Networks and block-IO entries stay empty
// until a test fills them.
docker::Stats sample(docker::CPUStats cpu, docker::CPUStats pre) {
  docker::Stats s;
  s.cpu_stats = cpu;
  s.precpu_stats = pre;
  s.memory_usage = 50;
  s.memory_limit = 200;
  s.pids_current = 3;
  return s;
}

struct CpuCase {
  const char* what;
  docker::CPUStats cpu, pre;
  double percent;
};

void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.what; }

class CpuPercent : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuPercent, UsesThePreviousSamplesCpuCount) {
  EXPECT_DOUBLE_EQ(compute_stats(kWeb, sample(GetParam().cpu, GetParam().pre), {}).CPUPercent, GetParam().percent)
      << GetParam().what;
}

// Each triple is total usage, system usage and CPU count. In the second row 200 / 1000 * 2 * 100
// gives 40; the current count of 8 would give 160. The first and third rows give 0 because the
// previous count is 0, the last two because one of the differences is 0.
INSTANTIATE_TEST_SUITE_P(
    Samples, CpuPercent,
    ::testing::Values(CpuCase{"first sample: the previous one is empty", {100, 1000, 8}, {0, 0, 0}, 0},
                      CpuCase{"previous count 2, current 8", {300, 2000, 8}, {100, 1000, 2}, 40},
                      CpuCase{"previous count 0 (podman's first sample)", {300, 2000, 8}, {100, 1000, 0}, 0},
                      CpuCase{"no CPU time used", {100, 2000, 2}, {100, 1000, 2}, 0},
                      CpuCase{"no system time passed", {300, 1000, 2}, {100, 1000, 2}, 0}));

TEST(ComputeStats, MeanNetworkBytesPerInterface) {
  auto s = sample({}, {});
  // Integer division drops the remainder: (1000 + 3) / 2 is 501, and (10 + 0) / 2 is 5.
  s.networks = {{.rx_bytes = 1000, .tx_bytes = 10}, {.rx_bytes = 3, .tx_bytes = 0}};
  auto r = compute_stats(kWeb, s, {});
  EXPECT_EQ(r.NetIO.Read, 501u);
  EXPECT_EQ(r.NetIO.Write, 5u);
  // Without interfaces the division is skipped, and both means keep their default of 0.
  s.networks.clear();
  r = compute_stats(kWeb, s, {});
  EXPECT_EQ(r.NetIO.Read, 0u);
  EXPECT_EQ(r.NetIO.Write, 0u);
}

TEST(ComputeStats, BlockIoCountsLowerCaseOpsOverAllEntries) {
  auto s = sample({}, {});
  // "Read" and "sync" add no bytes to either sum but still count in the divisor: 100 / 4 is 25 and
  // 40 / 4 is 10.
  s.io_service_bytes_recursive = {{"read", 100}, {"write", 40}, {"Read", 7}, {"sync", 1}};
  auto r = compute_stats(kWeb, s, {});
  EXPECT_EQ(r.BlockIO.Read, 25u);
  EXPECT_EQ(r.BlockIO.Write, 10u);
}

TEST(ComputeStats, MemoryShare) {
  auto s = sample({}, {});
  auto r = compute_stats(kWeb, s, {});
  EXPECT_EQ(r.MemUsage, 50);
  EXPECT_EQ(r.MemLimit, 200);
  EXPECT_EQ(r.MemPercent, 25);

  s.memory_usage = 0;
  s.memory_limit = 0;
  // NaN compares unequal even to itself, so this needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(compute_stats(kWeb, s, {}).MemPercent)) << "0 over 0 ends the watcher";

  s.memory_usage = 4096;
  EXPECT_EQ(compute_stats(kWeb, s, {}).MemPercent, 0) << "no limit: a share of 0, never infinity";
}

TEST(ComputeStats, NamesAndLabels) {
  LabelList labels = std::vector<std::vector<std::string>>{{"a", "1"}};
  auto r = compute_stats(kWeb, sample({}, {}), labels);
  EXPECT_EQ(r.ContainerID, "c1");
  EXPECT_EQ(r.Name, "/web");
  EXPECT_EQ(r.PIDs, 3u);
  EXPECT_EQ(r.Label, labels);
  // With no names the record gets an empty one; taking the front of an empty list would be
  // undefined.
  EXPECT_EQ(compute_stats(docker::Container{.Id = "c2", .Names = {}}, sample({}, {}), {}).Name, "");
}

// Counts lines from 0, hence n + 1 reads. A file that cannot be opened gives an empty string.
std::string line_of(const std::string& file, int n) {
  std::ifstream in(std::string(QARN_DOCKER_TESTDATA) + "/" + file);
  std::string line;
  for (int i = 0; i <= n; ++i) std::getline(in, line);
  return line;
}

TEST(ComputeStats, RecordedLines) {
  // Takes the second line: in this engine's first sample the previous CPU count is 0, which would
  // make the percentage 0 whatever the load.
  auto podman = docker::decode_stats(line_of("podman_stats.jsonl", 1));
  ASSERT_TRUE(podman);
  auto r = compute_stats(kWeb, *podman, {});
  EXPECT_NEAR(r.CPUPercent, 99.5164, 0.0001) << "a busy loop on one of eight CPUs";
  EXPECT_EQ(r.NetIO.Read, 542u);

  auto docker = docker::decode_stats(line_of("docker_stats.jsonl", 0));
  ASSERT_TRUE(docker);
  r = compute_stats(kWeb, *docker, {});
  EXPECT_DOUBLE_EQ(r.CPUPercent, 4);
  EXPECT_EQ(r.NetIO.Read, 743258u);
  EXPECT_EQ(r.NetIO.Write, 459560u);
  EXPECT_EQ(r.BlockIO.Read, 0u) << "this engine writes its ops capitalized";
  EXPECT_EQ(r.PIDs, 12u);
}

// Shared by the JSON and the log test. The name's angle brackets and the large memory values are
// where the two forms differ: JSON escapes the brackets and writes the numbers in full, while the
// log keeps the brackets and uses exponents.
ContainerStats example() {
  ContainerStats s;
  s.ContainerID = "c1";
  s.Name = "/w<e>b";
  s.CPUPercent = 12.5;
  s.MemUsage = 2244608;
  s.MemLimit = 25274449920;
  s.MemPercent = 0.0088;
  s.NetIO = {501, 5};
  s.BlockIO = {25, 10};
  s.PIDs = 3;
  s.Label = std::vector<std::vector<std::string>>{{"a", "1"}, {"b", "2"}};
  return s;
}

TEST(ContainerStatsJson, EveryFieldInOrder) {
  auto s = example();
  EXPECT_EQ(json::encode(s).value(),
            R"({"container_id":"c1","name":"/w\u003ce\u003eb","cpu_percent":12.5,"mem_usage":2244608,)"
            R"("mem_limit":25274449920,"mem_percent":0.0088,"net_io":{"read":501,"write":5},)"
            R"("block_io":{"read":25,"write":10},"pids":3,"label":[["a","1"],["b","2"]]})");
  // An absent label list is written as null and its key stays in place, so readers find the same
  // fields in each record.
  s.Label.reset();
  EXPECT_TRUE(json::encode(s).value().ends_with(R"("pids":3,"label":null})"));
}

TEST(ContainerStatsText, FieldNamesAndPlainValues) {
  auto s = example();
  EXPECT_EQ(fields_text(s),
            "{ContainerID:c1 Name:/w<e>b CPUPercent:12.5 MemUsage:2.244608e+06 MemLimit:2.527444992e+10 "
            "MemPercent:0.0088 NetIO:{Read:501 Write:5} BlockIO:{Read:25 Write:10} PIDs:3 Label:[[a 1] [b 2]]}");
  // A record with NaN still has a log form, although JSON has no way to write that value. The
  // absent label list reads [] here, not null.
  ContainerStats gone;
  gone.ContainerID = "c1";
  gone.MemPercent = std::nan("");
  EXPECT_EQ(fields_text(gone),
            "{ContainerID:c1 Name: CPUPercent:0 MemUsage:0 MemLimit:0 MemPercent:NaN NetIO:{Read:0 Write:0} "
            "BlockIO:{Read:0 Write:0} PIDs:0 Label:[]}");
}

}  // namespace
}  // namespace qarn::containers
