// qarn-lab as a whole program, with the stand-in gateway and hardware-abstraction programs on the
// device's fixed paths under /qarnapp and certificates made here. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>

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
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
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

// A line of /proc/<pid>/status ("Threads", "VmRSS") as a number; -1 when absent.
long status_figure(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') return std::stol(line.substr(key.size() + 1));
  return -1;
}

// A client that sends one request and then waits, until it closes.
class WaitingClient {
 public:
  WaitingClient(int port, std::string_view request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~WaitingClient() { close(); }
  WaitingClient(const WaitingClient&) = delete;
  WaitingClient& operator=(const WaitingClient&) = delete;
  bool sent() const { return sent_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool sent_ = false;
};

TEST_F(LabPlatform, ParkedRequestsEndWhenTheirClientsLeave) {
  constexpr int kClients = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(kClients + 100)) << "too few descriptors for the clients";

  auto& gateway = start_gateway();
  auto& lab = start_lab();
  ASSERT_EQ(get("/datadisk/list").status, 200) << lab.err();
  const long start_threads = status_figure(lab.pid(), "Threads");

  // The data-disk service stops answering: every list request waits for it. The clients send
  // once it has really stopped, else the first of them are still answered.
  ASSERT_TRUE(gateway.stop());
  std::vector<std::unique_ptr<WaitingClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WaitingClient>(lab_->port(), "GET /datadisk/list HTTP/1.1\r\nHost: lab\r\n\r\n"));
    ASSERT_TRUE(clients.back()->sent()) << i;
  }
  // Each parked handler holds a thread of its own. The figure at the start may count a spare
  // thread of the engine, which a parked handler then takes, and gRPC starts and ends one or two
  // threads of its own as it likes; that much slack. That every request reached its handler is
  // shown below, by the line each one ends with.
  constexpr long kSlackThreads = 4;
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return status_figure(lab.pid(), "Threads") >= start_threads + kClients - kSlackThreads; }, 60s))
      << status_figure(lab.pid(), "Threads") << " threads, " << start_threads << " at the start";
  const long parked_threads = status_figure(lab.pid(), "Threads");
  const long parked_rss = status_figure(lab.pid(), "VmRSS");
  EXPECT_EQ(get("/docker").status, 200) << "a route that waits for nothing is answered meanwhile";

  const auto left = std::chrono::steady_clock::now();
  for (auto& c : clients) c->close();
  // Each request ends with the error-status line; the cancelled call itself is no platform error.
  auto ended = [&] { return testsupport::lines_with(lab.err(), "() 500 GET /datadisk/list").size(); };
  EXPECT_TRUE(testsupport::wait_until([&] { return ended() == kClients; }, 2s)) << ended() << " of " << kClients << " ended";
  const auto all_ended = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::lines_with(lab.err(), "rpc error"), std::vector<std::string>{});
  EXPECT_EQ(get("/docker").status, 200);
  // The threads that ran them are spare now; beyond the engine's small reserve they end within
  // a second or two (the bound leaves room for a loaded machine; 30 s would mean they wait for
  // the reserve's idle time).
  EXPECT_TRUE(testsupport::wait_until([&] { return status_figure(lab.pid(), "Threads") <= start_threads + 16; }, 10s))
      << status_figure(lab.pid(), "Threads") << " threads, " << start_threads << " at the start";
  std::cout << fmt::format("threads: {} at the start, {} parked ({} kB resident); all {} ended {} ms after their clients "
                           "left; {} threads ({} kB) {} ms after\n",
                           start_threads, parked_threads, parked_rss, kClients,
                           std::chrono::duration_cast<std::chrono::milliseconds>(all_ended - left).count(),
                           status_figure(lab.pid(), "Threads"), status_figure(lab.pid(), "VmRSS"),
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left).count());
  if (auto lines = testsupport::lines_with(lab.err(), "() 500 GET /datadisk/list"); !lines.empty())
    std::cout << "a request's line: " << lines.front() << "\n";
  EXPECT_TRUE(gateway.resume());
}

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

  // More failures back the fan routes' shared connection off for longer.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(get("/boxinfo").status, 500);
    EXPECT_EQ(get("/fanctl/get").status, 500);
  }

  // Each box-information request connects anew, so the first one after the service is back
  // succeeds; the fan routes' connection retries on a later call.
  start_hal();
  auto box = get("/boxinfo");
  EXPECT_EQ(box.status, 200) << box.body;
  EXPECT_TRUE(testsupport::wait_until([&] { return get("/fanctl/get").status == 200; })) << lab.err();
}

TEST_F(LabPlatform, BoxInfoLeavesNoConnectionToTheHardwareService) {
  start_gateway();
  start_hal();
  auto& lab = start_lab();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(get("/boxinfo").status, 200) << lab.err();
    EXPECT_TRUE(testsupport::wait_until([] { return testsupport::unix_connections(testsupport::kHalSocket) == 0; }))
        << testsupport::unix_connections(testsupport::kHalSocket) << " connections after call " << i;
  }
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
