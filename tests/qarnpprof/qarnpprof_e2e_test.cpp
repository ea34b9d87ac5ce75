// qarn-lab as a whole program: a CPU profile of the lab, taken from its own profiling socket
// through a stand-in of the platform's relay, opened with GET "/qarnpprof?sockurl=..." in the real
// profile viewer ("go tool pprof"), and the viewer's pages reached through the lab's proxy routes.
// Needs root (the lab reads its certificates from /qarnapp/run/certs) and golang-go.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>

#include "libs/web/web.hpp"
#include "tests/support/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

const std::string kLabName = "qarn-lab-pprof-e2e";  // its profiling socket is named after it
const fs::path kPprofSocket = "/qarnapp/run/pprof/" + kLabName + ".sock";

using testsupport::slurp;

std::string query_escape(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

class ProfilingPageInTheLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
    lab_fixture_.emplace(std::vector<fs::path>{kPprofSocket});
    fs::create_directories(tmp_.path() / "tmp");

    // The platform's relay: ".../proxy/<socket file>/<kind>" to that socket's "/debug/pprof/<kind>".
    testsupport::mount_pprof_relay(relay_, kPprofSocket.parent_path());
    relay_http_ = std::make_unique<testsupport::HttpServer>(relay_);

    // The platform's export list over HTTPS, trusted by the lab through SSL_CERT_FILE only.
    auto ca = testsupport::make_test_ca(tmp_.path(), "qarnbox.localhost");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_file_ = ca->ca_crt;
    platform_tls_ = std::make_unique<testsupport::TlsServer>(platform_, *ca);
    platform_url_ = fmt::format("https://qarnbox.localhost:{}", platform_tls_->port());
    testsupport::mount_export_list(platform_, kPprofSocket.parent_path(), platform_url_);
    testsupport::mount_pprof_relay(platform_, kPprofSocket.parent_path());

    const std::string gateway = "unix://" + (tmp_.path() / "gateway.socket").string();
    lab_fixture_->start_plain_gateway(gateway);

    // The real profile viewer, started through a script that notes its process for the clean-up.
    // Without -symbolize=none the viewer reads the lab's debug information before it listens:
    // minutes of CPU for the sanitizer build, and nothing that the checks below look at. The
    // script outlives a viewer that gives up on its file (the command line is no profile): an
    // ended viewer's file goes, and the checks read it. It ends with the test's process at the
    // latest, so that no viewer started near the test's end is left behind.
    std::ofstream(tmp_.path() / "viewer.sh")
        << "echo $$ >> " << (tmp_.path() / "viewer.pids").string() << "\n"
        << "go tool pprof -symbolize=none -http=127.0.0.1:$1 -no_browser $2\n"
        << "end=$(($(date +%s) + 600))\n"
        << "while kill -0 " << ::getpid() << " 2>/dev/null && [ \"$(date +%s)\" -lt \"$end\" ]; do sleep 0.2; done\n";
    lab_ = &lab_fixture_->start_serving_lab(
        {.env = {"QARNAPP_API_GATEWAY_ADDRESS=" + gateway,
                 "QARN_PPROF_VIEWER=sh " + (tmp_.path() / "viewer.sh").string() + " %d %s",
                 "TMPDIR=" + (tmp_.path() / "tmp").string(), "GOFLAGS=-mod=mod", "GOPROXY=off",
                 "HOME=" + tmp_.path().string(), "DROWSEL_BOX_NAME=qarnbox",
                 fmt::format("QARN_PLATFORM_DOMAIN=localhost:{}", platform_tls_->port()),
                 "SSL_CERT_FILE=" + ca_file_.string(), "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                 "ALL_PROXY", "all_proxy"},
         .name = kLabName});
    ASSERT_TRUE(testsupport::tcp_accepts(lab_fixture_->port())) << lab_->err();
  }

  void TearDown() override {
    std::ifstream pids(tmp_.path() / "viewer.pids");
    bool any = false;
    for (pid_t pid; pids >> pid; any = true) {
      if (pid_t group = ::getpgid(pid); group > 0) ::killpg(group, SIGKILL);
    }
    if (any) {
      EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::tcp_accepts(20001); })) << "the viewer lives on";
    }
    lab_fixture_.reset();
    platform_tls_.reset();
    relay_http_.reset();
  }

  std::string lab(std::string_view target) const { return lab_fixture_->url(target); }

  testsupport::TempDir tmp_{"qarnpprof-e2e"};
  std::optional<testsupport::Lab> lab_fixture_;
  web::Engine relay_;
  std::unique_ptr<testsupport::HttpServer> relay_http_;
  web::Engine platform_;
  std::unique_ptr<testsupport::TlsServer> platform_tls_;
  std::string platform_url_;
  fs::path ca_file_;
  Process* lab_ = nullptr;
};

TEST_F(ProfilingPageInTheLab, OpensTheLabsOwnCpuProfileInTheProfileViewer) {
  // Work for the profiler while it samples.
  std::atomic<bool> busy{true};
  std::thread load([&] {
    while (busy) testsupport::http("GET", lab("/process"));
  });
  const std::string sockurl =
      fmt::format("http://127.0.0.1:{}/sys/debug/pprof/proxy/{}.sock/profile?seconds=2", relay_http_->port(), kLabName);
  auto page = testsupport::http("GET", lab("/qarnpprof?sockurl=" + query_escape(sockurl)));
  busy = false;
  load.join();
  ASSERT_EQ(page.status, 200) << page.body << lab_->err();
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"(/api/([0-9a-f-]{36})/flamegraph2)"))) << page.body;
  const std::string id = m[1];

  // The downloaded file is the gperftools profile the socket produced.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp"))
    if (e.path().filename().string().starts_with("sockdir-")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_GT(fs::file_size(files[0]), 0u);
  EXPECT_NE(lab_->err().find("Copy File Len, " + std::to_string(fs::file_size(files[0]))), std::string::npos) << lab_->err();

  // The viewer needs a while to read and symbolize the profile; until it listens the routes
  // answer with the proxy's error.
  auto early = testsupport::http("GET", lab("/" + id + "/flamegraph"));
  if (!testsupport::tcp_accepts(20001)) {
    EXPECT_EQ(early.status, 200);
    EXPECT_TRUE(early.body.starts_with("访问出错,")) << early.body;
  }
  ASSERT_TRUE(testsupport::wait_until([] { return testsupport::tcp_accepts(20001); }, 180s)) << lab_->err();

  auto flame = testsupport::http("GET", lab("/" + id + "/flamegraph"));
  EXPECT_EQ(flame.status, 200);
  EXPECT_NE(flame.content_type.find("text/html"), std::string::npos);
  EXPECT_NE(flame.body.find("d3-flame-graph"), std::string::npos) << flame.body.substr(0, 2000);
  EXPECT_NE(flame.body.find("<div>File: qarn-lab</div><div>Type: cpu</div>"), std::string::npos)
      << "the profile is the lab's own";

  // "/" + id is the viewer's "/ui/", its graph, drawn with graphviz when the machine has it.
  auto graph = testsupport::http("GET", lab("/" + id));
  EXPECT_TRUE((graph.status == 200 && graph.body.find("<svg") != std::string::npos) ||
              (graph.status == 501 && graph.body.find("graphviz") != std::string::npos))
      << graph.status << " " << graph.body.substr(0, 2000);

  auto top = testsupport::http("GET", lab("/" + id + "/top"));
  EXPECT_EQ(top.status, 200);
  EXPECT_NE(top.body.find(R"("Name":"[qarn-lab]")"), std::string::npos) << "samples in the lab's own code";

  EXPECT_NE(lab_->err().find(fmt::format("sh -c sh {} 20001 {}", (tmp_.path() / "viewer.sh").string(),
                                         files[0].string())),
            std::string::npos)
      << lab_->err();
  EXPECT_EQ(lab_->err().find("Sanitizer"), std::string::npos) << lab_->err();
  EXPECT_EQ(lab_->err().find("runtime error"), std::string::npos) << lab_->err();
}

TEST_F(ProfilingPageInTheLab, ListsItsOwnSocketFromTheExportListItTrustsThroughTheCertificateFile) {
  auto list = testsupport::http("GET", lab("/qarnpprof"));
  ASSERT_EQ(list.status, 200) << list.body << lab_->err();
  EXPECT_NE(list.body.find("<b>" + kLabName + "</b>"), std::string::npos) << list.body;
  const std::string sockurl = platform_url_ + "/sys/debug/pprof/proxy/" + kLabName + ".sock";
  EXPECT_NE(list.body.find("/api/qarnpprof?sockurl=" + std::regex_replace(query_escape(sockurl), std::regex("%2F"), "/") +
                           "/profile"),
            std::string::npos)
      << list.body;

  // The listed address reaches the lab's own socket through the relay, over the same trust.
  auto page = testsupport::http("GET", lab("/qarnpprof?sockurl=" + query_escape(sockurl + "/cmdline")));
  ASSERT_EQ(page.status, 200) << page.body << lab_->err();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp"))
    if (e.path().filename().string().starts_with("sockdir-")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string cmdline = slurp(files[0]);
  EXPECT_NE(cmdline.find(kLabName + std::string(1, '\0') + "-port"), std::string::npos) << cmdline;
}

}  // namespace
}  // namespace qarn
