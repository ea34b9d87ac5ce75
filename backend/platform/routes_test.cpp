// The routes as the engine serves them, with the error-status logger, against stand-in platform
// services on a unix socket and a sensor tree handed in as the host roots.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "backend/api/api.hpp"
#include "backend/platform/platform.hpp"
#include "libs/log/log.hpp"
#include "sdk/sdkgateway/sdkgateway.hpp"
#include "tests/support/gateway_settings.hpp"
#include "tests/support/standin_gateway.hpp"
#include "tests/support/standin_services.hpp"
#include "tests/support/support.hpp"

namespace qarn::platform {
namespace {

using namespace std::chrono_literals;
namespace sys = cloud::drowsel::apis::sys;
namespace common = cloud::drowsel::apis::common;
using Disk = common::ListAllDisksResponse::DiskDetail;

// The message of each process-logger line: after the caller's "() ", padding removed. Lines of
// the call library's own logger (the in-process stand-ins' among them) are not the lab's.
std::vector<std::string> logged_messages(const std::string& err) {
  // Reduces captured stderr to bare messages that a test can compare as a whole list, so a
  // missing, extra or misplaced line fails the comparison.
  std::vector<std::string> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // The lab's lines start with a colour escape; a line without one is skipped as another
    // logger's.
    if (!line.starts_with("\x1b[")) continue;
    const auto start = line.find("() ");
    // A coloured line of another level, or one without a caller, is kept as a marker instead of
    // dropped, so an unexpected warning or info line still fails the test.
    if (line.find("\x1b[31mERRO\x1b[0m[") != 0 || start == std::string::npos) {
      out.push_back("<not an error line: " + line + ">");
      continue;
    }
    // Skips the three characters of "() ". The search took the first match, so a later "() "
    // inside the message stays part of it.
    std::string m = line.substr(start + 3);
    while (!m.empty() && m.back() == ' ') m.pop_back();
    out.push_back(m);
  }
  return out;
}

// What one request produced: the response, and the lines logged while that request ran.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> logged;
};

// An engine with the error-status logger, served without a socket.
class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    log::configure();
    // The constructor runs before a derived fixture's SetUp, so the logger is in the engine before
    // the first route is mounted.
    engine_.use(api::excpLogger());
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<web::Header> headers = {}) {
    // The capture redirects stderr for the whole process and allows one capture at a time, so two
    // calls must not overlap, even on different threads.
    testing::internal::CaptureStderr();
    auto response = testsupport::serve(engine_, method, path, body, std::move(headers));
    // Braced initialisers run in order, and the capture ends with the last one, after the request
    // has been served.
    return Answer{.status = response.status,
                  .content_type = testsupport::header_value(response.headers, "Content-Type"),
                  .body = response.body,
                  .logged = logged_messages(testing::internal::GetCapturedStderr())};
  }

  // A failure: the route's own line with the answer's text, then the error-status logger's line.
  static void expect_failure(const Answer& a, int status, const std::string& method, const std::string& path) {
    EXPECT_EQ(a.status, status) << path;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << path;
    // The list must hold exactly these two lines in this order, for example "rpc error: ... disks
    // gone" and then "500 GET /datadisk/list". The body is compared only with the log here, so a
    // test that cares about its wording checks that separately.
    EXPECT_EQ(a.logged, (std::vector<std::string>{a.body, std::to_string(status) + " " + method + " " + path}))
        << path;
  }

  testsupport::TempDir dir_{"platform-routes"};
  web::Engine engine_;
};

class PlatformRoutes : public RouteTest {
 protected:
  void SetUp() override {
    // Set before start_services, which listens on this address.
    target_ = "unix:" + socket_.string();
    start_services();
    // A gRPC channel connects on first use, so no connection exists until a disk or fan route is
    // called.
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());

    disks_client_ = common::DataDiskService::NewStub(channel_);
    RegisterDataDiskService(engine_.group("/datadisk"), *disks_client_);
    hoststat::Roots roots;
    // The handler copies the roots, but they name a directory and are read on each request, so
    // sensor files written later in a test take effect.
    roots.sys = sys_.root();
    engine_.get("/boxinfo", box_info(roots, target_));
    hal_client_ = sys::HalService::NewStub(channel_);
    engine_.get("/fanctl/get", fan_get(*hal_client_));
    engine_.post("/fanctl/set", fan_set(*hal_client_));
    // Nothing listens at this path. Calls do not wait for readiness by default, so the request
    // fails with Unavailable instead of hanging.
    engine_.get("/boxinfo-nohal", box_info(roots, "unix:" + (dir_.path() / "nobody.sock").string()));
  }

  void start_services() {
    auto started = testsupport::Gateway::start({.address = target_, .tls = {}, .services = {&hal_, &disks_}});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  testsupport::FixtureTree sys_;
  testsupport::HalStandin hal_;
  testsupport::DataDiskStandin disks_;
  const std::filesystem::path socket_ = dir_.path() / "platform.sock";
  std::string target_;
  std::unique_ptr<testsupport::Gateway> server_;
  std::shared_ptr<grpc::Channel> channel_;
  // Held by reference by the routes, which run only while the test does.
  DataDiskServiceClient disks_client_;
  HalServiceClient hal_client_;
};

TEST_F(PlatformRoutes, DataDiskList) {
  common::ListAllDisksResponse list;
  Disk* d = list.add_disks();
  d->set_type(Disk::Data);
  d->set_slot(2);
  d->set_model("M<1>");
  // Too large for 32 bits, and still expected as a plain JSON number.
  d->set_size(4000787030016);
  d->set_health(Disk::Normal);  // zero: left out
  d->set_path("/dev/sdb");
  d->set_status(Disk::READY);
  d->set_is_data_disk(true);
  // A disk with no field set must still hold its place in the array, as {}.
  list.add_disks();
  disks_.list_all_disks.answer(list);
  auto a = call("GET", "/datadisk/list");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  // Enums travel as numbers: Data is 2 and READY is 3.
  EXPECT_EQ(a.body,
            R"({"disks":[{"type":2,"slot":2,"model":"M\u003c1\u003e","size":4000787030016,"path":"/dev/sdb",)"
            R"("status":3,"is_data_disk":true},{}]})");
  EXPECT_TRUE(a.logged.empty());

  disks_.list_all_disks.answer({});
  a = call("GET", "/datadisk/list");
  EXPECT_EQ(a.status, 200);
  // An empty list leaves out the "disks" key instead of giving an empty array.
  EXPECT_EQ(a.body, "{}");

  disks_.list_all_disks.fail(grpc::StatusCode::INTERNAL, "disks gone");
  a = call("GET", "/datadisk/list");
  EXPECT_EQ(a.body, "rpc error: code = Internal desc = disks gone");
  expect_failure(a, 500, "GET", "/datadisk/list");
}

TEST_F(PlatformRoutes, DataDiskAddAndRemove) {
  // Each row is a body with its expected status and text. The refused rows show that a number is
  // quoted as the caller wrote it (5.0e0, not 5); the accepted ones show that keys match in any
  // case and that unknown keys are ignored.
  const struct {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/datadisk/add", "", 500, "EOF"},
      {"/datadisk/add", R"({"id":5})", 500, "json: cannot unmarshal number 5 into field AddDataDiskRequest.id of type string"},
      {"/datadisk/add", "{", 500, "incomplete JSON"},
      {"/datadisk/remove", R"({"id":5.0e0})", 500,
       "json: cannot unmarshal number 5.0e0 into field RemoveDataDiskRequest.id of type string"},
      {"/datadisk/add", R"({"ID":"disk-1","password":""})", 200, "{}"},
      {"/datadisk/add", R"({"id":"disk-2","password":null,"other":1})", 200, "{}"},
      {"/datadisk/remove", "", 500, "EOF"},
      {"/datadisk/remove", R"({"Id":"disk-1","password":"x"})", 200, "{}"},
  };
  for (const auto& c : cases) {
    const auto adds = disks_.add_data_disk.call_count(), removes = disks_.remove_data_disk.call_count();
    auto a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    // With two adds done before, the accepted remove gives 2 + 1 - 2 - 0 = 1. The sum does not
    // tell an add from a remove; the separate lists after the loop do.
    const auto called = disks_.add_data_disk.call_count() + disks_.remove_data_disk.call_count() - adds - removes;
    if (c.status == 200) {
      EXPECT_EQ(called, 1u) << c.body;
      EXPECT_TRUE(a.logged.empty()) << c.body;
    } else {
      EXPECT_EQ(called, 0u) << c.body << ": a body that does not bind calls nothing";
      expect_failure(a, 500, "POST", c.path);
    }
  }
  // Two of the add rows and one of the remove rows bind, so these are the only requests the
  // services may have seen.
  auto added = disks_.add_data_disk.calls();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].request.id(), "disk-1");
  EXPECT_TRUE(added[0].request.has_password()) << "a set empty password travels as set";
  EXPECT_EQ(added[1].request.id(), "disk-2");
  // A null leaves the optional field unset, while the empty string above sets it.
  EXPECT_FALSE(added[1].request.has_password());
  auto removed = disks_.remove_data_disk.calls();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].request.id(), "disk-1");
  EXPECT_TRUE(removed[0].metadata.count("x-nimbrel-user-id") == 0) << "the data-disk calls send no metadata";

  // The body binds this time, so the failure comes from the service and carries its code and text.
  disks_.remove_data_disk.fail(grpc::StatusCode::FAILED_PRECONDITION, "disk busy");
  auto a = call("POST", "/datadisk/remove", R"({"id":"disk-2"})");
  EXPECT_EQ(a.body, "rpc error: code = FailedPrecondition desc = disk busy");
  expect_failure(a, 500, "POST", "/datadisk/remove");
}

// Separates three replies that are easy to confuse: no configuration (null), a configuration with
// nothing set ({}) and one with values.
TEST_F(PlatformRoutes, FanGet) {
  sys::GetFanConfigResp reply;
  reply.set_fanrpm(900);  // not passed on
  hal_.get_fan_config.answer(reply);
  EXPECT_EQ(call("GET", "/fanctl/get").body, "null");

  // Calling the mutable accessor is enough to make the configuration present, with its fields
  // still at their defaults.
  reply.mutable_config();
  hal_.get_fan_config.answer(reply);
  auto a = call("GET", "/fanctl/get");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");

  reply.mutable_config()->set_percentage(55);
  reply.mutable_config()->set_speedtype(sys::FanConfig::MANUAL);
  hal_.get_fan_config.answer(reply);
  // MANUAL is written as its number, 1.
  EXPECT_EQ(call("GET", "/fanctl/get").body, R"({"percentage":55,"speedType":1})");

  hal_.get_fan_config.fail(grpc::StatusCode::UNAVAILABLE, "fan controller offline");
  a = call("GET", "/fanctl/get");
  EXPECT_EQ(a.body, "rpc error: code = Unavailable desc = fan controller offline");
  expect_failure(a, 500, "GET", "/fanctl/get");
}

TEST_F(PlatformRoutes, FanSet) {
  // Refused bodies: 400 with the decoder's text, the service not asked.
  const std::pair<std::string, std::string> refused[] = {
      {"", "EOF"},
      {R"({"speedType":"MANUAL"})",
       "json: cannot unmarshal string into field FanConfig.speedType of type cloud.drowsel.apis.sys.FanConfig.SpeedType"},
      {R"({"percentage":-1})", "json: cannot unmarshal number -1 into field FanConfig.percentage of type uint32"},
      {R"({"percentage":1e400})", "json: cannot unmarshal number 1e400 into field FanConfig.percentage of type uint32"},
      {R"({"percentage":4294967296})",
       "json: cannot unmarshal number 4294967296 into field FanConfig.percentage of type uint32"},
      {"[1,", "incomplete JSON"},
  };
  // The percentage is a uint32, whose largest value is 4294967295, so 4294967296 is the first one
  // refused. The speed type is taken as a number only, so the name "MANUAL" is refused too.
  for (const auto& [body, message] : refused) {
    auto a = call("POST", "/fanctl/set", body);
    EXPECT_EQ(a.body, message);
    expect_failure(a, 400, "POST", "/fanctl/set");
  }
  // Checked after the loop, so one count covers all the refused bodies.
  EXPECT_EQ(hal_.set_fan_config.call_count(), 0u);

  // The capitalised keys must reach the right fields, and 2 must arrive as SMART.
  auto a = call("POST", "/fanctl/set", R"({"SpeedType":2,"Percentage":40})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, "{}");
  EXPECT_TRUE(a.logged.empty());
  auto calls = hal_.set_fan_config.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.config().percentage(), 40u);
  EXPECT_EQ(calls[0].request.config().speedtype(), sys::FanConfig::SMART);

  // The route sets no upper limit: 140 fits a uint32 and is passed on, so the service's refusal
  // answers 500 and not the 400 of a body that does not bind.
  hal_.set_fan_config.fail(grpc::StatusCode::INVALID_ARGUMENT, "percentage above 100");
  a = call("POST", "/fanctl/set", R"({"percentage":140})");
  EXPECT_EQ(a.body, "rpc error: code = InvalidArgument desc = percentage above 100");
  expect_failure(a, 500, "POST", "/fanctl/set");
}

// Goes from an empty sensor tree to one sensor of each kind, then to two that compete for the same
// field.
TEST_F(PlatformRoutes, BoxInfoTemperatures) {
  sys::FanRpm rpm;
  rpm.set_rpm(1350);
  hal_.get_fan_rpm.answer(rpm);

  auto a = call("GET", "/boxinfo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"fan":1350,"spd":0,"temp":0})") << "without such sensors both are 0";

  // The files hold thousandths of a degree, so 52000 reads as 52. Only the package sensor may fill
  // "temp": the 61 of "Core 0" must not replace it.
  sys_.write("class/hwmon/hwmon0/name", "coretemp\n");
  sys_.write("class/hwmon/hwmon0/temp1_input", "52000\n");
  sys_.write("class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  sys_.write("class/hwmon/hwmon0/temp2_input", "61000\n");
  sys_.write("class/hwmon/hwmon0/temp2_label", "Core 0\n");
  sys_.write("class/hwmon/hwmon1/name", "spd5118\n");
  sys_.write("class/hwmon/hwmon1/temp1_input", "38500\n");
  // A sensor that matches neither key: its 44.85 must not show up in the answer.
  sys_.write("class/hwmon/hwmon2/name", "nvme\n");
  sys_.write("class/hwmon/hwmon2/temp1_input", "44850\n");
  a = call("GET", "/boxinfo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({"fan":1350,"spd":38.5,"temp":52})");

  // The last match wins.
  sys_.write("class/hwmon/hwmon3/name", "spd5118\n");
  // Now two sensors match "spd". The handler overwrites its value at each match, so 40.25 from
  // hwmon3 replaces the 38.5 from hwmon1.
  sys_.write("class/hwmon/hwmon3/temp1_input", "40250\n");
  EXPECT_EQ(call("GET", "/boxinfo").body, R"({"fan":1350,"spd":40.25,"temp":52})");
}

TEST_F(PlatformRoutes, BoxInfoFailures) {
  // An unreadable sensor fails the reading as a whole.
  sys_.write("class/thermal/thermal_zone0/type", "acpitz\n");
  // Not a number, so this one sensor gives the single warning in the answer. The fan call itself
  // succeeds.
  sys_.write("class/thermal/thermal_zone0/temp", "hot\n");
  auto a = call("GET", "/boxinfo");
  EXPECT_EQ(a.body, "Number of warnings: 1");
  expect_failure(a, 500, "GET", "/boxinfo");

  // With the service down the call's error is the answer, and the sensors are not read (they
  // would have answered the warning above).
  a = call("GET", "/boxinfo-nohal");
  // Only the prefix is compared, since the rest of the text is gRPC's own description of the
  // failed connection.
  EXPECT_TRUE(a.body.starts_with("rpc error: code = Unavailable desc = ")) << a.body;
  expect_failure(a, 500, "GET", "/boxinfo-nohal");

  // The bad sensor file is still there, so this also shows that the call's error is answered ahead
  // of the sensor warning.
  hal_.get_fan_rpm.fail(grpc::StatusCode::INTERNAL, "no tachometer");
  a = call("GET", "/boxinfo");
  EXPECT_EQ(a.body, "rpc error: code = Internal desc = no tachometer");
}

TEST_F(PlatformRoutes, BoxInfoLeavesNoConnectionOpen) {
  const int before = testsupport::open_sockets();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(call("GET", "/boxinfo").status, 200);
  // All 40 requests reached the service, so the checks below are about connections that were
  // really made.
  EXPECT_EQ(hal_.get_fan_rpm.call_count(), 40u);
  // A kept connection would stay on the service's side; one per call would pile up.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::unix_connections(socket_) == 0; }))
      << testsupport::unix_connections(socket_) << " connections to the service";
  // Polled, because gRPC closes sockets in the background after a channel is dropped. The zero
  // above is possible only because this test calls no fan or disk route, which would open the
  // shared channel.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::open_sockets() <= before; }))
      << testsupport::open_sockets() << " sockets open, " << before << " before";
}

TEST_F(PlatformRoutes, BoxInfoDoesNotShareTheFanRoutesConnection) {
  // Opens the shared channel's connection, the only one at this point, so its id can be taken
  // below.
  ASSERT_EQ(call("GET", "/fanctl/get").status, 200);
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::unix_connections(socket_) == 1; }));
  const auto fan = testsupport::unix_connection_ids(socket_).front();
  // The hook runs on a thread of the server while the test's thread makes requests, so the list
  // needs a lock.
  std::mutex mutex;
  std::vector<std::vector<unsigned long>> open_during_calls;
  hal_.get_fan_rpm.on_call([&] {
    std::lock_guard lock(mutex);
    open_during_calls.push_back(testsupport::unix_connection_ids(socket_));
  });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call("GET", "/boxinfo").status, 200);
  // On the fan routes' connection, a call after an outage would wait out that connection's
  // back-off. During each call the fan routes' connection stays open beside one the call opened
  // (a connection of an earlier call may still be closing, as gRPC closes in its own time).
  std::lock_guard lock(mutex);
  ASSERT_EQ(open_during_calls.size(), 3u);
  // Holds the ids met so far. With 7 as the fan routes' id, a first call showing {7, 9} passes
  // because 9 is new. A second showing {7, 9} fails, and {7, 9, 12} passes although 9 is still
  // closing.
  std::vector<unsigned long> seen{fan};
  for (const auto& open : open_during_calls) {
    // A binary search needs the ids in ascending order, so this relies on unix_connection_ids
    // returning them sorted.
    EXPECT_TRUE(std::ranges::binary_search(open, fan)) << testing::PrintToString(open) << " without " << fan;
    EXPECT_TRUE(std::ranges::any_of(open, [&](unsigned long id) { return std::ranges::find(seen, id) == seen.end(); }))
        << testing::PrintToString(open) << ": no connection of its own beside " << testing::PrintToString(seen);
    // Repeated ids do no harm, as the list is only searched.
    seen.insert(seen.end(), open.begin(), open.end());
  }
  // Once the calls have ended, only the fan routes' connection stays.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return testsupport::unix_connection_ids(socket_) == std::vector<unsigned long>{fan}; }))
      << testing::PrintToString(testsupport::unix_connection_ids(socket_)) << " open, the fan routes' " << fan;
}

TEST_F(PlatformRoutes, BoxInfoAnswersAtOnceWhenTheServiceIsBack) {
  sys::FanRpm rpm;
  rpm.set_rpm(1200);
  hal_.get_fan_rpm.answer(rpm);
  // Stops the service, while the channel of the fan routes and the route set-up stay as they are.
  server_.reset();
  // The fan routes' channel meets the outage as well and backs off before it tries again.
  for (int i = 0; i < 4; ++i) {
    // Each of these requests fails on a channel that is dropped with it, so no back-off is carried
    // over to the next one.
    EXPECT_EQ(call("GET", "/boxinfo").status, 500);
    EXPECT_EQ(call("GET", "/fanctl/get").status, 500);
  }
  // Listens on the same path again, so the routes need no new set-up.
  start_services();
  // The first request after the service is back, not a later one.
  auto a = call("GET", "/boxinfo");
  // On a shared connection this request could still fail while the back-off ran. The fan route is
  // not checked here, because its channel may still be backing off.
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"fan":1200,"spd":0,"temp":0})");
}

// GET /applist through NewAPIGateway: the gateway's mutual TLS on a socket of the test's own,
// with certificates made by openssl.
class AppListRoute : public RouteTest {
 protected:
  void SetUp() override {
    // The settings come before start_gateway, which takes sdkgateway::RuntimeSocketPath as its
    // address.
    settings_.emplace(dir_.path() / "apis.socket");
    engine_.get("/applist", app_list());
    // The same handler with a short wait, so that the time-out test does not take the default 30
    // s.
    engine_.get("/applist-impatient", app_list(300ms));
    start_gateway();
  }
  // Stops the gateway while the settings still stand; left to the destructors, settings_ would go
  // first, being declared last.
  void TearDown() override { gateway_.reset(); }

  void start_gateway() {
    auto g = testsupport::Gateway::start(
        {.address = sdkgateway::RuntimeSocketPath,
         .tls = testsupport::ServerTls{testsupport::shared_certs().server_crt.string(), testsupport::shared_certs().server_key.string(), testsupport::shared_certs().ca_crt.string()},
         .services = {&packages_}});
    ASSERT_TRUE(g) << g.error().message();
    gateway_ = std::move(*g);
  }

  static sys::AppInfo app(const char* appid, sys::AppStatus status) {
    sys::AppInfo a;
    a.set_appid(appid);
    a.set_status(status);
    return a;
  }
  void answer(std::vector<sys::AppInfo> apps) {
    sys::QueryApplicationResponse reply;
    for (auto& a : apps) *reply.add_info_list() = std::move(a);
    packages_.query_application.answer(reply);
  }
  // Metadata can repeat a key, so this collects every value under it. Comparing the whole list
  // then catches a value sent twice as well as a wrong one.
  static std::vector<std::string> values(const testsupport::Metadata& md, const std::string& key) {
    std::vector<std::string> out;
    for (auto [it, end] = md.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
  }

  testsupport::PackageManagerStandin packages_;
  std::unique_ptr<testsupport::Gateway> gateway_;
  std::optional<testsupport::GatewaySettings> settings_;
};

TEST_F(AppListRoute, UserIdTravelsAsTwoLowerCaseMetadataEntries) {
  answer({});
  // The header's name in any case; the first of two values.
  auto a = call("GET", "/applist", "", {{"x-NIMBREL-user-ID", "u-42"}, {"X-Nimbrel-User-Id", "u-43"}});
  // Of u-42 and u-43 only the first may travel, and it must appear under both keys.
  EXPECT_EQ(a.status, 200);
  a = call("GET", "/applist");  // without the header
  EXPECT_EQ(a.status, 200);

  const auto calls = packages_.query_application.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(values(calls[0].metadata, "x-nimbrel-user-id"), std::vector<std::string>{"u-42"});
  EXPECT_EQ(values(calls[0].metadata, "x_qarnapi_uid"), std::vector<std::string>{"u-42"});
  EXPECT_EQ(calls[0].request.appid_list_size(), 0) << "an empty list asks for every application";
  // Without the header both entries are still sent, with an empty value, instead of being left
  // out.
  EXPECT_EQ(values(calls[1].metadata, "x-nimbrel-user-id"), std::vector<std::string>{""});
  EXPECT_EQ(values(calls[1].metadata, "x_qarnapi_uid"), std::vector<std::string>{""});
}

TEST_F(AppListRoute, KeepsTheInstalledInReplyOrder) {
  auto first = app("a.first", sys::Installed);
  // Together with builtin below, shows that an optional field counts as present once set, even to
  // its default value.
  first.set_version("");  // optional and set: written although empty
  first.set_builtin(false);
  auto third = app("c.third", sys::Installed);
  third.set_instance_status(sys::Status_Running);
  third.set_title("Notes & <More>");
  third.add_unsupported_platforms("arm64");
  third.set_multi_instance(true);
  // The one still downloading sits between the two installed, so the answer shows both the filter
  // and the kept order.
  answer({first, app("b.second", sys::Downloading), third});
  auto a = call("GET", "/applist");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  // Both enums are written as numbers, and Installed and Status_Running each happen to be 4.
  EXPECT_EQ(a.body,
            R"([{"appid":"a.first","status":4,"version":"","builtin":false},)"
            R"({"appid":"c.third","status":4,"instance_status":4,"title":"Notes \u0026 \u003cMore\u003e",)"
            R"("unsupported_platforms":["arm64"],"multi_instance":true}])");
  EXPECT_TRUE(a.logged.empty());

  // An empty reply and one with nothing installed must both give an empty array, not null.
  for (const auto& none : {std::vector<sys::AppInfo>{}, {app("x", sys::Failed), app("y", sys::NotInstalled)}}) {
    answer(none);
    a = call("GET", "/applist");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]");
  }
}

TEST_F(AppListRoute, FailedQuery) {
  // The user id reaches the text only through the service's own message; the route adds just the
  // code's name.
  packages_.query_application.fail(grpc::StatusCode::PERMISSION_DENIED, "user u-7 may not list applications");
  auto a = call("GET", "/applist", "", {{"X-Nimbrel-User-Id", "u-7"}});
  EXPECT_EQ(a.body, "rpc error: code = PermissionDenied desc = user u-7 may not list applications");
  expect_failure(a, 500, "GET", "/applist");
}

TEST_F(AppListRoute, UnusableCertificatesFailBeforeDialling) {
  gateway_.reset();  // a dial would wait for it
  // Set after the fixture's settings, and read when the request builds its gateway connection.
  sdkgateway::APPKeyPath = (dir_.path() / "missing.key").string();
  auto a = call("GET", "/applist");
  // The error comes from setting up the connection and not from a call, so it has no "rpc error"
  // prefix.
  EXPECT_EQ(a.body, "open " + sdkgateway::APPKeyPath + ": No such file or directory");
  expect_failure(a, 500, "GET", "/applist");
}

TEST_F(AppListRoute, HeaderThatCannotTravelIsRefused) {
  answer({});
  // The tab is 0x09, below the printable range of 0x20 to 0x7e; the last two bytes of the second
  // value, 0xc3 and 0xa9, lie above it.
  for (const std::string user : {"tab\there", "caf\xc3\xa9"}) {
    auto a = call("GET", "/applist", "", {{"X-Nimbrel-User-Id", user}});
    EXPECT_EQ(a.body,
              R"(rpc error: code = Internal desc = header key "x-nimbrel-user-id" contains value with non-printable ASCII characters)");
    // The user id goes under two keys. The map yields "X-Nimbrel-User-Id" first, since '-' sorts
    // before '_', so the message names that one.
    expect_failure(a, 500, "GET", "/applist");
  }
  EXPECT_EQ(packages_.query_application.call_count(), 0u);
}

TEST_F(AppListRoute, WaitsForTheGateway) {
  answer({app("a", sys::Installed)});
  gateway_.reset();
  // The request runs on another thread so that this one can start the gateway meanwhile. Its
  // stderr capture is process-wide, so no second call may be made until it ends.
  auto pending = std::async(std::launch::async, [&] { return call("GET", "/applist"); });
  // Still waiting once the first attempt has certainly failed (no socket).
  ASSERT_FALSE(testsupport::wait_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 1500ms));
  start_gateway();
  // Longer than the route's own 30 s wait, so a gateway that is not noticed shows up as a failed
  // answer below and not as a time-out here.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto a = pending.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"([{"appid":"a","status":4}])");
}

TEST_F(AppListRoute, GivesUpOnTheGatewayAfterItsWait) {
  gateway_.reset();
  auto a = call("GET", "/applist-impatient");
  // The text of the expired wait itself: no call was started, so there is no "rpc error" prefix.
  EXPECT_EQ(a.body, "context deadline exceeded");
  expect_failure(a, 500, "GET", "/applist-impatient");
}

TEST_F(AppListRoute, AStopEndsTheWaitForTheGateway) {
  gateway_.reset();
  std::stop_source stop;
  // Calls GetAppList directly, to hand in a stop token of the test's own. With an hour's wait,
  // only the stop can end it in time.
  auto pending = std::async(std::launch::async, [&] { return GetAppList({}, std::chrono::hours(1), stop.get_token()); });
  // Still waiting once the first attempt has certainly failed (no socket).
  ASSERT_FALSE(testsupport::wait_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 1500ms));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the wait outlived its stop";
  auto apps = pending.get();
  ASSERT_FALSE(apps);
  // Tells the stop apart from an expired wait, which reads "context deadline exceeded".
  EXPECT_EQ(apps.error().message(), "context canceled");
}

TEST_F(AppListRoute, ManyRequestsLeaveNoConnectionOpen) {
  answer({app("a", sys::Installed)});
  ASSERT_EQ(call("GET", "/applist").status, 200);  // the call library's own set-up done
  // Taken after one full request, so that sockets the library opens once and keeps are not counted
  // as leaks.
  const int before = testsupport::open_sockets();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(call("GET", "/applist").status, 200);
  // The first request and the 50 of the loop.
  EXPECT_EQ(packages_.query_application.call_count(), 51u);
  // At most, not exactly: the first request's sockets may still have been closing when the count
  // was taken.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::open_sockets() <= before; }))
      << testsupport::open_sockets() << " sockets open, " << before << " before";
}

}  // namespace
}  // namespace qarn::platform
