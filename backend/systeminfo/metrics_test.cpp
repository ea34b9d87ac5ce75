/*
 * These tests run the snapshot steps over small fixture trees that stand in for /proc and /sys.
 * Interface filtering and disk filtering are checked first as plain functions; the later tests
 * write counters, collect, change the counters and collect again through one shared cache. That
 * order matters, since a difference exists only from the second collection on. The last test reads
 * the real host and so checks only bounds and presence.
 */
#include <gtest/gtest.h>

#include "backend/systeminfo/detail/metrics.hpp"
#include "tests/support/fixture_tree.hpp"

namespace qarn::systeminfo::detail {
namespace {

using testsupport::FixtureTree;
using std::chrono::milliseconds;

TEST(AggregateNetIO, ExcludedPrefixes) {
  // The near misses matter most here: "br0" stays because the prefix is "br-", "Lo" stays because
  // case counts, and "lobby" goes because it begins with "lo".
  const std::pair<std::string, bool> table[] = {
      {"eth0", true},       {"enp3s0", true},     {"wlan0", true},     {"br0", true},      {"lo", false},
      {"lobby", false},     {"docker0", false},   {"qarn-docker0", false}, {"veth1a2b", false},
      {"br-3f9e", false},   {"virbr0", false},    {"cali12", false},   {"flannel.1", false}, {"cni0", false},
      {"kube-ipvs0", false}, {"kelvo0", false},   {"Lo", true},
  };
  std::vector<hoststat::InterfaceCounters> all;
  for (const auto& [name, _] : table) all.push_back({.name = name});
  auto kept = aggregateNetIO(all);
  for (const auto& [name, keep] : table) EXPECT_EQ(kept.contains(name), keep) << name;
}

TEST(KeepWholeDisks, NamesContainingAnotherListedNameGo) {
  struct Case {
    std::vector<std::string> listed, whole;
  };
  // The expected names are in sorted order, since they are compared with the keys of a std::map.
  // In the first case "dm-10" goes although it is no partition: it contains "dm-1".
  const Case cases[] = {
      {{"sda", "sda1", "sda2", "nvme0n1", "nvme0n1p1", "dm-1", "dm-10", "loop0"},
       {"dm-1", "loop0", "nvme0n1", "sda"}},
      {{"sdb1", "sdb2"}, {"sdb1", "sdb2"}},  // the whole disk is not listed
      {{"loop1", "loop10", "loop11", "vda"}, {"loop1", "vda"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, hoststat::DiskCounters> disks;
    for (const auto& n : c.listed) disks[n].name = n;
    keep_whole_disks(disks);
    std::vector<std::string> got;
    for (const auto& [n, _] : disks) got.push_back(n);
    EXPECT_EQ(got, c.whole) << ::testing::PrintToString(c.listed);
  }
}

// A /proc fixture whose counters a test can advance between collections.
struct MetricsFixture {
  FixtureTree proc, sys;
  hoststat::Roots roots;
  MetricsCaches caches;

  // Neither net/dev nor diskstats is written here, so a test that does not call net() or disks()
  // gets those fields null.
  MetricsFixture() {
    roots.proc = proc.root();
    roots.sys = sys.root();
    roots.udev_data = sys.path("udev");
    proc.write("stat", "cpu  100 0 50 1000 10 0 0 0 0 0\n");
    proc.write("meminfo", "MemTotal: 1000 kB\nMemFree: 250 kB\nSwapTotal: 100 kB\nSwapFree: 100 kB\n");
    proc.write("vmstat", "pswpin 1\n");
  }
  // After two heading lines, each interface has eight receive fields and then eight transmit
  // fields. The byte count leads each group, followed by packets (10 and 20) and errors (1 and 4).
  void net(std::uint64_t eth_recv, std::uint64_t eth_sent, std::string_view extra = "") const {
    proc.write("net/dev", "h\nh\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n  eth0: " + std::to_string(eth_recv) +
                              " 10 1 2 3 0 0 0 " + std::to_string(eth_sent) + " 20 4 5 6 0 0 0\n" +
                              std::string(extra));
  }
  // The arguments are in sectors of 512 bytes, as diskstats counts them. The sda line varies only
  // in sectors read and the sda1 line only in sectors written.
  void disks(std::uint64_t sda_read_sectors, std::uint64_t sda1_write_sectors) const {
    proc.write("diskstats", "   8 0 sda 100 5 " + std::to_string(sda_read_sectors) +
                                " 30 200 6 4000 40 1 50 70\n   8 1 sda1 10 0 200 3 20 0 " +
                                std::to_string(sda1_write_sectors) + " 4 0 5 7\n");
  }
  // The interval is zero so that the tests need not wait for a CPU sample.
  SystemMetrics collect() { return collectMetrics(roots, milliseconds(0), caches); }
};

TEST(CollectMetrics, FirstSightingGivesZeroThenDifferences) {
  MetricsFixture f;
  f.net(1000, 2000);
  f.disks(2000, 400);
  auto first = f.collect();
  ASSERT_TRUE(first.NetIO && first.DiskIO);
  EXPECT_EQ(first.NetIO->size(), 1u);  // lo is left out
  const auto& eth = first.NetIO->at("eth0");
  EXPECT_EQ(eth.bytes_recv, 0u);
  EXPECT_EQ(eth.bytes_sent, 0u);
  // Only the byte counts become differences; packets and errors show the file's own numbers even
  // at first sight.
  EXPECT_EQ(eth.packets_recv, 10u);
  EXPECT_EQ(eth.errout, 4u);
  ASSERT_EQ(first.DiskIO->size(), 1u);  // sda1 lies within sda
  EXPECT_EQ(first.DiskIO->at("sda").read_bytes, 0u);
  EXPECT_EQ(first.DiskIO->at("sda").write_bytes, 0u);
  EXPECT_EQ(first.DiskIO->at("sda").read_count, 100u);
  EXPECT_EQ(f.caches.diskIOCache.size(), 2u);  // partitions are cached too
  EXPECT_EQ(f.caches.netIOCache.size(), 1u);   // excluded interfaces are not

  f.net(1500, 2600, "  wlan0: 7 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0\n");
  // Sectors read go from 2000 to 2010, so the growth is 10 sectors, or 5120 bytes.
  f.disks(2010, 400);
  auto second = f.collect();
  EXPECT_EQ(second.NetIO->at("eth0").bytes_recv, 500u);
  EXPECT_EQ(second.NetIO->at("eth0").bytes_sent, 600u);
  EXPECT_EQ(second.NetIO->at("eth0").packets_sent, 20u);  // cumulative
  EXPECT_EQ(second.NetIO->at("wlan0").bytes_recv, 0u);    // first sighting
  EXPECT_EQ(second.DiskIO->at("sda").read_bytes, 10u * 512);
  EXPECT_EQ(second.DiskIO->at("sda").write_bytes, 0u);
}

TEST(CollectMetrics, CounterResetGivesTheNewCountNotAWrappedDifference) {
  MetricsFixture f;
  f.net(1'000'000, 2'000'000);
  f.disks(2000, 400);
  f.collect();
  // Each counter is judged by itself: 300 is below 1,000,000 and is reported whole, while the send
  // counter went on and gives 100.
  f.net(300, 2'000'100);  // eth0 re-created: its receive counter starts again
  f.disks(8, 400);
  auto m = f.collect();
  EXPECT_EQ(m.NetIO->at("eth0").bytes_recv, 300u);
  EXPECT_EQ(m.NetIO->at("eth0").bytes_sent, 100u);
  // Eight sectors are 4096 bytes, below the earlier 1,024,000, so all of them count as growth.
  EXPECT_EQ(m.DiskIO->at("sda").read_bytes, 8u * 512);
}

TEST(CollectMetrics, FailedReadingsLeaveTheirFieldNull) {
  MetricsFixture f;
  // Swap needs vmstat besides meminfo, whereas memory does not, so only one of the two is lost.
  f.proc.remove("vmstat");
  f.net(1, 1);
  auto m = f.collect();
  EXPECT_FALSE(m.Swap);
  EXPECT_TRUE(m.Memory);
  ASSERT_TRUE(m.CPU);
  // The fixture's stat file does not change between the two samples, so no CPU time passes and the
  // result is 0.
  EXPECT_EQ(*m.CPU, std::vector<double>{0.0});
  EXPECT_TRUE(m.NetIO);
  EXPECT_FALSE(m.DiskIO);  // no diskstats

  auto text = json::encode(m).value();
  EXPECT_NE(text.find(R"("swap":null,"net_io":{"eth0":{"name":"eth0",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("disk_io":null,"timestamp":")"), std::string::npos) << text;
  // MemTotal is 1000 kB, or 1,024,000 bytes, and used is the 750 kB that are not free, or 768,000.
  // The fixture gives no MemAvailable, so available is 0.
  EXPECT_TRUE(text.starts_with(R"({"cpu":[0],"memory":{"total":1024000,"available":0,"used":768000,)")) << text;

  // A reading that fails part-way is dropped whole and leaves the cache alone.
  f.proc.write("net/dev", "h\nh\n  eth0: 1 2 3\n");
  m = f.collect();
  EXPECT_FALSE(m.NetIO);
}

// An empty map and a missing one differ for the client: the reading succeeded, so the answer is {}
// and not null.
TEST(CollectMetrics, EveryInterfaceExcludedGivesAnEmptyMap) {
  MetricsFixture f;
  f.proc.write("net/dev", "h\nh\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n");
  auto m = f.collect();
  ASSERT_TRUE(m.NetIO);
  EXPECT_TRUE(m.NetIO->empty());
  EXPECT_NE(json::encode(m).value().find(R"("net_io":{},)"), std::string::npos);
}

TEST(CollectMetrics, MapKeysSorted) {
  MetricsFixture f;
  // The file lists the interfaces in reverse order, so sorted output cannot come from the input's
  // order.
  f.proc.write("net/dev", "h\nh\n  wlan0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n  eth1: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
                          "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  auto text = json::encode(f.collect()).value();
  auto e0 = text.find(R"("eth0":)"), e1 = text.find(R"("eth1":)"), w = text.find(R"("wlan0":)");
  // npos is the largest value, so once "wlan0" is found the two comparisons also prove that the
  // other keys were found.
  ASSERT_NE(w, std::string::npos);
  EXPECT_LT(e0, e1);
  EXPECT_LT(e1, w);
}

TEST(CollectMetrics, LiveSystem) {
  MetricsCaches caches;
  auto before = std::chrono::system_clock::now();
  auto m = collectMetrics(hoststat::Roots{}, milliseconds(20), caches);
  // The timestamp is taken inside the call, so it cannot precede the time noted just before,
  // unless the system clock is set back.
  EXPECT_GE(m.Timestamp, before);
  ASSERT_TRUE(m.CPU && m.Memory && m.Swap && m.NetIO && m.DiskIO);
  EXPECT_LE((*m.CPU)[0], 100.0);
  EXPECT_GT(m.Memory->total, 0u);
  EXPECT_FALSE(m.NetIO->contains("lo"));
  EXPECT_TRUE(json::encode(m));
}

}  // namespace
}  // namespace qarn::systeminfo::detail
