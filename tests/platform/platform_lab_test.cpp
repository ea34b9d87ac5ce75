// qarn-lab as a whole program, with the stand-in gateway and hardware-abstraction programs on the
// device's fixed paths under /qarnapp and certificates made here. Needs root.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

class LabPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lab uses the fixed paths under /qarnapp";
    lab_.emplace();
    sensors_.write("class/hwmon/hwmon0/name", "coretemp\n");
    sensors_.write("class/hwmon/hwmon0/temp1_input", "52000\n");
    sensors_.write("class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    sensors_.write("class/hwmon/hwmon1/name", "spd5118\n");
    sensors_.write("class/hwmon/hwmon1/temp1_input", "38500\n");
  }

  Process& start_gateway() { return lab_->start_gateway(); }
  Process& start_hal() { return lab_->start_hal(); }
  Process& start_lab() { return lab_->start_serving_lab({.env = {"HOST_SYS=" + sensors_.root()}}); }
  testsupport::HttpAnswer get(std::string_view path) { return lab_->get(path); }
  testsupport::HttpAnswer post(std::string_view path, const std::string& body) { return lab_->post(path, body); }

  testsupport::FixtureTree sensors_;
  std::optional<testsupport::Lab> lab_;
};

TEST_F(LabPlatform, RoutesAnswerThroughTheStandIns) {
  start_gateway();
  start_hal();
  auto& lab = start_lab();

  auto list = get("/datadisk/list");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(list.body.starts_with(R"({"disks":[{"type":1,"model":"QN-SSD 256",)")) << list.body;
  for (const char* path : {"/datadisk/add", "/datadisk/remove"}) {
    auto a = post(path, R"({"id":"/dev/sdb"})");
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "{}") << path;
  }

  EXPECT_EQ(get("/fanctl/get").body, R"({"percentage":40,"speedType":2})");
  auto set = post("/fanctl/set", R"({"percentage":70,"speedType":1})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{}");
  EXPECT_EQ(get("/fanctl/get").body, R"({"percentage":70,"speedType":1})");

  auto box = get("/boxinfo");
  EXPECT_EQ(box.status, 200);
  EXPECT_EQ(box.body, R"({"fan":1200,"spd":38.5,"temp":52})");

  auto apps = get("/applist");
  EXPECT_EQ(apps.status, 200);
  EXPECT_EQ(apps.body,
            R"([{"appid":"cloud.drowsel.app.files","status":4,"version":"2.3.1","title":"Files",)"
            R"("domain":"cloud.drowsel.app.files.box.internal","builtin":true},)"
            R"({"appid":"cloud.drowsel.app.photos","status":4,"instance_status":4,"version":"1.8.0","title":"Photos",)"
            R"("domain":"cloud.drowsel.app.photos.box.internal"},)"
            R"({"appid":"org.example.media","status":4,"version":"0.4.0","title":"Media \u003cbeta\u003e",)"
            R"("domain":"org.example.media.box.internal","unsupported_platforms":["arm64"]}])");

  EXPECT_EQ(testsupport::lines_with(lab.err(), "\x1b[31mERRO\x1b[0m"), std::vector<std::string>{});
}

TEST_F(LabPlatform, HardwareServiceDownDoesNotDelayStartUp) {
  start_gateway();
  auto& lab = start_lab();  // serves although nothing listens on the hardware socket

  for (const char* path : {"/fanctl/get", "/boxinfo"}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_TRUE(a.body.starts_with("rpc error: code = Unavailable desc = ")) << a.body;
    // The error-status logger writes its line after the answer has gone out.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return testsupport::lines_with(lab.err(), fmt::format("() 500 GET {} ", path)).size() == 1; }))
        << lab.err();
  }

  // Each box-information request connects anew; the fan routes' shared connection retries on
  // a later call.
  start_hal();
  EXPECT_EQ(get("/boxinfo").status, 200);
  EXPECT_TRUE(testsupport::wait_until([&] { return get("/fanctl/get").status == 200; })) << lab.err();
}

TEST_F(LabPlatform, AppListWaitsForTheGatewayAndLeavesNoConnectionOpen) {
  auto* gateway = &start_gateway();
  auto& lab = start_lab();
  ASSERT_EQ(get("/applist").status, 200) << lab.err();
  const int before = testsupport::open_sockets(lab.pid());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(get("/applist").status, 200);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::open_sockets(lab.pid()) <= before; }))
      << testsupport::open_sockets(lab.pid()) << " sockets open in the lab, " << before << " before";

  // The gateway goes away: a request waits for it and is answered once it is back.
  gateway->signal(SIGTERM);
  ASSERT_TRUE(gateway->wait_exit());
  auto pending = std::async(std::launch::async, [&] { return get("/applist"); });
  EXPECT_FALSE(testsupport::wait_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 1500ms));
  gateway = &start_gateway();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto a = pending.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(R"([{"appid":"cloud.drowsel.app.files")")) << a.body;
}

}  // namespace
}  // namespace qarn
