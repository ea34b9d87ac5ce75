// The lab's container routes as the device runs them: the real program, podman's compatible
// service at the system engine's socket "/lvar/run/docker.sock", and the real cidwatch on port
// 8080 for the relay. Runs apart from the machine (as root), with podman and runc.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PodmanService;
using testsupport::Process;

// Only this socket gets an engine in these tests. Nothing is started at the second one, so the
// lab's application route is expected to answer an empty array throughout.
const fs::path kSystemEngine = "/lvar/run/docker.sock";
const fs::path kAppEngine = "/qarnapp/run/qarn-docker/docker.sock";

class LabContainers : public ::testing::Test {
 protected:
  // A skip returns from here with the fixture still empty, and gtest runs TearDown even then, so
  // TearDown must cope with a lab that never started.
  void SetUp() override {
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
    if (!PodmanService::available()) GTEST_SKIP() << "needs root, podman, runc and busybox";
    lab_fixture_.emplace(std::vector<fs::path>{kSystemEngine, kAppEngine});
    fs::create_directories(kSystemEngine.parent_path());
    lab_fixture_->start_gateway();
  }
  void TearDown() override {
    // The lab first: its statistics streams would hold the engine's service open.
    if (lab_) {
      // Killed and waited for, so that its connections are closed before the engine's service is
      // stopped. The fixture owns the process lab_ points to and therefore goes last.
      lab_->signal(SIGKILL);
      lab_->wait_exit();
    }
    podman_.reset();
    lab_fixture_.reset();
  }

  // ASSERT_TRUE(start_podman()): a failure here ends the test, not just this helper.
  [[nodiscard]] ::testing::AssertionResult start_podman() {
    auto s = PodmanService::start(kSystemEngine.string());
    if (!s) return ::testing::AssertionFailure() << s.error().message();
    podman_.emplace(std::move(*s));
    return ::testing::AssertionSuccess();
  }

  void start_lab() { lab_ = &lab_fixture_->start_serving_lab({.env = {"QARN_CIDWATCH_HOST=127.0.0.1"}}); }

  testsupport::HttpAnswer get(std::string_view path) const { return lab_fixture_->get(path); }
  // The entry of container id under GET path, or null.
  boost::json::value entry(const std::string& id, std::string_view path = "/docker") const {
    // An answer other than 200 counts as "not listed", so a caller that polls goes on polling
    // instead of failing on the parse.
    auto a = get(path);
    if (a.status != 200) return nullptr;
    const auto all = boost::json::parse(a.body);
    for (const auto& e : all.as_array())
      if (e.at("container_id").as_string() == id) return e;
    return nullptr;
  }
  bool listed(const std::string& id) const { return !entry(id).is_null(); }

  std::optional<testsupport::Lab> lab_fixture_;
  std::optional<PodmanService> podman_;
  Process* lab_ = nullptr;
};

TEST_F(LabContainers, ARunningContainerIsListedLeavesWhenStoppedAndComesBackWhenStarted) {
  ASSERT_TRUE(start_podman());
  auto id = podman_->run_sleeper("qarn-lab-docker", {"a=1", "b=2"});
  ASSERT_TRUE(id) << id.error().message();
  start_lab();

  ASSERT_TRUE(testsupport::wait_until([&] { return listed(*id); }, 60s)) << lab_->err();
  auto e = entry(*id);
  EXPECT_TRUE(std::string(e.at("name").as_string()).starts_with("/qarn-lab-docker-")) << e;
  EXPECT_GE(e.at("pids").to_number<std::uint64_t>(), 1u);
  EXPECT_GT(e.at("mem_usage").to_number<double>(), 0);
  // Each label arrives as a pair, so a=1 serializes to ["a","1"]. Sorting makes the comparison
  // independent of the order in which the labels come.
  std::vector<std::string> labels;
  for (const auto& pair : e.at("label").as_array()) labels.push_back(boost::json::serialize(pair));
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{R"(["a","1"])", R"(["b","2"])"}));
  EXPECT_EQ(get("/qarnapp").body, "[]") << "no application engine here";

  ASSERT_TRUE(podman_->stop(*id));
  // The entry must be seen to go before the container starts again; otherwise the last wait could
  // be met by the old entry and prove nothing.
  ASSERT_TRUE(testsupport::wait_until([&] { return !listed(*id); }, 60s));
  ASSERT_TRUE(podman_->start_again(*id));
  EXPECT_TRUE(testsupport::wait_until([&] { return listed(*id); }, 60s)) << "watched again under the same id";
  EXPECT_FALSE(testsupport::lines_with(lab_->err(), " stoped").empty()) << lab_->err();
}

TEST_F(LabContainers, AnEngineThatComesUpAfterTheLabIsWatched) {
  start_lab();
  EXPECT_EQ(get("/docker").body, "[]");
  // The text stops before the cause, so the match does not depend on how the failed connection is
  // worded.
  const std::string outage = "无法获取容器列表: GET /_ping on unix:///lvar/run/docker.sock: ";
  // The engine may start only once the outage is logged. Started earlier, it could be found at the
  // first try, and the count of one at the end would fail.
  ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::lines_with(lab_->err(), outage).empty(); }))
      << lab_->err();

  ASSERT_TRUE(start_podman());
  auto id = podman_->run_sleeper("qarn-lab-docker-late");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(testsupport::wait_until([&] { return listed(*id); }, 60s)) << lab_->err();
  EXPECT_EQ(testsupport::lines_with(lab_->err(), outage).size(), 1u) << "one outage, one line";
}

// Whatever command line mentions text, among this machine's processes.
bool some_process_mentions(const std::string& text) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // A process that has ended meanwhile, or an entry that is no process, fails to open and reads
    // as empty text, which does not match.
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PodmanServiceStart, AServiceThatCannotListenIsReportedAtOnceAndLeavesNoProcess) {
  if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
  if (!PodmanService::available()) GTEST_SKIP() << "needs root, podman, runc and busybox";
  auto image = PodmanService::ensure_image();
  ASSERT_TRUE(image) << image.error().message();
  // Not even root can make a folder in /proc, so the service cannot create its socket here. The
  // process id makes the path unique, so the search of command lines below finds this service and
  // no other.
  const std::string socket = "/proc/qarn-no-such-folder-" + std::to_string(::getpid()) + "/docker.sock";
  auto s = PodmanService::start(socket);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("podman service ended with status ")) << s.error().message();
  EXPECT_FALSE(some_process_mentions(socket));
}

TEST_F(LabContainers, TheCidwatchRelayPassesTheMapOnAndFailsWhenCidwatchIsGone) {
  const fs::path host_proc = "/host_proc";
  testsupport::FixedPaths taken{{host_proc}};
  // Shaped like a full container id: 64 hexadecimal digits.
  const std::string x(64, 'e');
  fs::create_directories(host_proc / "1432");
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before cidwatch starts.
  std::ofstream(host_proc / "1432" / "cgroup") << "0::/system.slice/docker-" << x << ".scope\n";

  start_lab();
  auto cidwatch = Process::start({.argv = {QARN_CIDWATCH_BINARY}});
  ASSERT_TRUE(cidwatch) << cidwatch.error().message();
  // Waits for the entry itself, not just for an open port, so both requests below see the filled
  // map.
  ASSERT_TRUE(testsupport::wait_until([&] {
    return testsupport::http("GET", "http://127.0.0.1:8080/").body.find("1432") != std::string::npos;
  })) << cidwatch->err();

  auto direct = testsupport::http("GET", "http://127.0.0.1:8080/");
  auto relayed = get("/cidwatch");
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.content_type, "application/json");
  EXPECT_EQ(relayed.body, direct.body);
  EXPECT_EQ(relayed.body, R"([["1432",")" + x + R"("]])");

  cidwatch->signal(SIGTERM);
  // Once cidwatch has exited its port is closed, so the next request must fail rather than reach a
  // server still shutting down.
  ASSERT_TRUE(cidwatch->wait_exit());
  auto failed = get("/cidwatch");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(failed.body.starts_with("GET http://127.0.0.1:8080/: ")) << failed.body;
  // Polled, because the log line may be written after the client already has its answer.
  EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::lines_with(lab_->err(), "500 GET /cidwatch ").empty(); }))
      << lab_->err();
}

}  // namespace
}  // namespace qarn
