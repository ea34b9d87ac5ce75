// The routes as the engine serves them, over fixture trees handed in as the host roots.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "backend/systeminfo/systeminfo.hpp"
#include "tests/support/fixture_tree.hpp"
#include "tests/support/headers.hpp"
#include "tests/support/serve.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::systeminfo {
namespace {

using testsupport::FixtureTree;

// The other members of Roots keep their defaults.
hoststat::Roots roots_of(std::string proc, std::string sys) {
  hoststat::Roots r;
  r.proc = std::move(proc);
  r.sys = std::move(sys);
  return r;
}

// An engine with the four routes over one State, served without a socket.
class Served {
 public:
  // The four handlers share this State, so a second request through the same Served sees what the
  // first one cached.
  explicit Served(hoststat::Roots roots) : state_(std::move(roots)) {
    engine_.get("/sysinfo", Info(state_));
    engine_.get("/sensors", sensors(state_));
    engine_.get("/process", processes(state_));
    engine_.get("/uptime", uptime(state_));
  }

  web::Response get(std::string path) { return testsupport::serve(engine_, "GET", std::move(path)); }

 private:
  // The State is declared before the engine, so it is destroyed after it and the handlers'
  // references never outlive it.
  State state_;
  web::Engine engine_;
};

class Routes : public ::testing::Test {
 protected:
  web::Response get(std::string path) { return served_.get(std::move(path)); }
  static std::string content_type(const web::Response& r) { return testsupport::header_value(r.headers, "Content-Type"); }

  FixtureTree proc_, sys_;
  // This member must stay below the two trees, since its initializer asks them for their paths.
  Served served_{roots_of(proc_.root(), sys_.root())};
};

// The route samples the CPU for one second, so the two requests take about two seconds.
TEST_F(Routes, SysinfoTwoRequestsGiveDifferences) {
  proc_.write("stat", "cpu  100 0 50 1000 10 0 0 0 0 0\n");
  proc_.write("meminfo", "MemTotal: 1000 kB\nMemFree: 250 kB\n");  // vmstat missing: swap is null
  proc_.write("net/dev", "h\nh\n  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n");
  proc_.write("diskstats", "8 0 sda 1 0 8 0 1 0 16 0 0 0 0\n8 1 sda1 1 0 8 0 1 0 16 0 0 0 0\n");

  auto first = get("/sysinfo");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(content_type(first), "application/json; charset=utf-8");
  auto v = boost::json::parse(first.body).as_object();
  EXPECT_TRUE(v.at("swap").is_null());
  EXPECT_EQ(v.at("net_io").at("eth0").at("bytesRecv").as_int64(), 0);
  // Both devices were read, but sda1 contains the name sda and is left out.
  EXPECT_EQ(v.at("disk_io").as_object().size(), 1u);

  proc_.write("net/dev", "h\nh\n  eth0: 1700 11 0 0 0 0 0 0 2000 21 0 0 0 0 0 0\n");
  // Sectors read go from 8 to 10, and two sectors of 512 bytes give the 1024 expected below. The
  // partition is gone this time, which does not disturb the difference for sda.
  proc_.write("diskstats", "8 0 sda 2 0 10 0 1 0 16 0 0 0 0\n");
  auto second = boost::json::parse(get("/sysinfo").body).as_object();
  // Received bytes grow from 1000 to 1700 and show as 700, while the packet count below is the
  // file's own 11.
  EXPECT_EQ(second.at("net_io").at("eth0").at("bytesRecv").as_int64(), 700);
  EXPECT_EQ(second.at("net_io").at("eth0").at("packetsRecv").as_int64(), 11);
  EXPECT_EQ(second.at("disk_io").at("sda").at("readBytes").as_int64(), 1024);
  EXPECT_EQ(second.at("cpu").as_array().size(), 1u);
  EXPECT_TRUE(second.at("timestamp").is_string());
}

// Each folder under testdata/sensors holds a /sys tree ("sys") and the route's answer to it
// ("answer.json", one sensor a line); per-core-keys-left-out: the chip's per-core sensors are not
// in the answer.
TEST_F(Routes, SensorsOfFixtureTreesGiveTheirGoldenAnswers) {
  // The count guards against a folder that is empty, where the loop would check nothing and pass.
  // It must be raised with each folder added.
  int cases = 0;
  for (const auto& dir : std::filesystem::directory_iterator(QARN_SYSTEMINFO_TESTDATA "/sensors")) {
    ++cases;
    // The roots are fixed when a State is made, so each folder needs a Served of its own.
    Served served(roots_of(proc_.root(), (dir.path() / "sys").string()));
    std::ifstream in(dir.path() / "answer.json");
    std::string want(std::istreambuf_iterator<char>(in), {});
    // The golden file has line breaks for the reader's sake; the route's answer has none.
    std::erase(want, '\n');
    auto r = served.get("/sensors");
    EXPECT_EQ(r.status, 200) << dir.path().filename();
    EXPECT_EQ(r.body, want) << dir.path().filename();
  }
  EXPECT_EQ(cases, 1);
}

TEST_F(Routes, SensorsNoneAndUnreadable) {
  auto none = get("/sensors");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");

  sys_.write("class/thermal/thermal_zone0/type", "acpitz\n");
  // A temperature that is not a number fails the whole answer, whereas having no sensors at all is
  // a success with an empty list.
  sys_.write("class/thermal/thermal_zone0/temp", "hot\n");
  auto bad = get("/sensors");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(content_type(bad), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body, "Number of warnings: 1");
}

TEST_F(Routes, ProcessListAndItsFailure) {
  proc_.write("stat", "cpu 1 1 1 1\n");  // no boot time
  auto bad = get("/process");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("failed to get process list: ")) << bad.body;

  // The same State recovers once the boot time is there; the earlier failure leaves nothing behind
  // that blocks it.
  proc_.write("stat", "cpu 1 1 1 1\nbtime 1700000000\n");
  auto empty = get("/process");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
}

TEST_F(Routes, ProcessListOfTheLiveSystem) {
  // Only /proc is the real one here; /sys is still the empty fixture.
  Served live(roots_of("/proc", sys_.root()));
  auto r = live.get("/process");
  ASSERT_EQ(r.status, 200);
  auto list = boost::json::parse(r.body).as_array();
  EXPECT_GT(list.size(), 1u);
  const auto& first = list.at(0).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps an object's keys in the order in which they were parsed, so this compares the
  // order in the body too.
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "name", "cpuPercent", "memoryUsage", "status", "user",
                                            "startTime", "commandLine", "io", "diskrw", "cpuTime"}));
}

// The values depend on the host, so only the status, the keys and their order are checked.
TEST_F(Routes, UptimeOfTheLiveCommand) {
  auto r = get("/uptime");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"current_time", "uptime", "users", "load_1_min", "load_5_min",
                                            "load_15_min"}));
}

}  // namespace
}  // namespace qarn::systeminfo
