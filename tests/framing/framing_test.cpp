// The request reader's bounds through real sockets of the real programs: the lab's port, the
// lab's profiling socket and cidwatch, one table for all three. A request at a bound is served;
// one byte over, and every field the parser beneath could not hold, gets its refusal and the
// connection closes, and the program goes on serving. Runs apart from the machine, as root: the
// programs take the fixed paths and port 8080.
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testsupport::FramingServer;

// An unknown path: every server answers it alike, whatever the method and body.
constexpr std::string_view kTarget = "/no-such-route";

void expect_table(const FramingServer& server, const std::function<bool()>& alive) {
  auto answers = testsupport::run_framing_cases(server, kTarget);
  std::cout << testsupport::framing_report(answers);
  for (const auto& a : answers) {
    SCOPED_TRACE(a.row);
    EXPECT_EQ(a.status, a.expected);
    EXPECT_TRUE(a.closed);
  }
  EXPECT_TRUE(alive());
}

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Framing, TheLabsPortAnswersAtEveryBound) {
  testsupport::Lab lab;
  lab.start_gateway();
  auto& process = lab.start_serving_lab();
  expect_table({.port = lab.port(), .socket_path = {}}, [&] { return !process.exit_status() && lab.get("/uptime").status == 200; });
}

TEST_F(Framing, TheProfilingSocketAnswersAtEveryBound) {
  testsupport::Lab lab;
  auto& process = lab.start_lab();  // the socket serves while the lab waits for its gateway
  auto cmdline = [] { return testsupport::http_unix(testsupport::kPprofSocket.string(), "GET", "/debug/pprof/cmdline").status == 200; };
  ASSERT_TRUE(testsupport::wait_until(cmdline)) << process.err();
  expect_table({.port = 0, .socket_path = testsupport::kPprofSocket.string()}, [&] { return !process.exit_status() && cmdline(); });
}

TEST_F(Framing, CidwatchAnswersAtEveryBound) {
  auto started = testsupport::Process::start({.argv = {QARN_CIDWATCH_BINARY}});
  ASSERT_TRUE(started) << started.error().message();
  auto& process = *started;
  ASSERT_TRUE(testsupport::wait_until([] { return testsupport::tcp_accepts(8080); })) << process.err();
  expect_table({.port = 8080, .socket_path = {}}, [&] {
    return !process.exit_status() && testsupport::http("GET", "http://127.0.0.1:8080/").status == 200;
  });
}

}  // namespace
}  // namespace qarn
