// The real program as the device runs it: as root, reading "/host_proc", answering on port 8080;
// both the test's own, apart from the machine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/apart.hpp"
#include "tests/support/fixed_paths.hpp"
#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace testsupport = qarn::testsupport;
using namespace std::chrono_literals;

const fs::path kHostProc = "/host_proc";

const std::string kX = "9b1c6f1a7e0d4c3b2a19f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3";
const std::string kY = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";

using testsupport::slurp;

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

testsupport::HttpAnswer get(const std::string& path) { return testsupport::http("GET", "http://127.0.0.1:8080" + path); }

class HostProc : public testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
    host_proc_.emplace(std::vector<fs::path>{kHostProc});
    // A host with two containers, a login session, a process outside containers, and entries
    // that are not processes.
    write_file(kHostProc / "1432/cgroup", "0::/system.slice/docker-" + kX + ".scope\n");
    write_file(kHostProc / "27/cgroup", "0::/user.slice/user-1000.slice/session-3.scope\n");
    write_file(kHostProc / "1/cgroup", "0::/init.scope\n");
    write_file(kHostProc / "sys/cgroup", "0::/system.slice/docker-" + kY + ".scope\n");
    fs::create_directory_symlink("1432", kHostProc / "self");
  }

  void TearDown() override {
    program_.reset();
    host_proc_.reset();
  }

  testsupport::Process& start(const std::string& binary) { return start(qarn::exec::Command{.argv = {binary}}); }
  testsupport::Process& start(qarn::exec::Command command) {
    program_.reset();  // the port's previous holder
    const std::string name = command.argv.at(0);
    auto started = testsupport::Process::start(std::move(command));
    if (!started) throw std::runtime_error(name + ": " + started.error().message());
    return program_.emplace(std::move(*started));
  }

  std::string body_once_matching(const std::string& want) {
    std::string last;
    testsupport::wait_until([&] {
      auto a = get("/");
      if (a.status != 0) last = a.body;
      return a.status != 0 && a.body == want;
    });
    return last;
  }

  std::optional<testsupport::FixedPaths> host_proc_;
  std::optional<testsupport::Process> program_;
};

const std::string kFirstPass = "[[\"1432\",\"" + kX + "\"],[\"27\",\"3\"]]";

TEST_F(HostProc, AnswersThePairsAndFollowsTheProcessTable) {
  testsupport::Process& p = start(CIDWATCH_BINARY);
  ASSERT_EQ(body_once_matching(kFirstPass), kFirstPass) << p.err();
  auto a = get("/");
  ASSERT_NE(a.status, 0) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");

  // A later pass sees a new container process and drops one that ended.
  write_file(kHostProc / "1440/cgroup", "0::/machine.slice/libpod-" + kY + ".scope\n");
  fs::remove_all(kHostProc / "27");
  const std::string next = "[[\"1432\",\"" + kX + "\"],[\"1440\",\"" + kY + "\"]]";
  EXPECT_EQ(body_once_matching(next), next);

  EXPECT_FALSE(p.exit_status()) << p.err();
  if (std::string_view(CIDWATCH_COMMIT).empty()) {
    // Development build: the per-request log on standard output.
    EXPECT_TRUE(testsupport::wait_until([&] { return p.out().find("GET") != std::string::npos; })) << p.out();
    EXPECT_EQ(p.err().find("release version"), std::string::npos) << p.err();
  }
}

TEST_F(HostProc, StampedBuildLogsItsVersionInTheDefaultFormAndNoRequests) {
  testsupport::Process& p = start(CIDWATCH_STAMPED_BINARY);
  ASSERT_EQ(body_once_matching(kFirstPass), kFirstPass) << p.err();
  auto first_line = p.err().substr(0, p.err().find('\n') + 1);
  // Standard error is a file here, so the default form is name=value pairs.
  std::regex form(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="release version:  )re" +
                  std::string(CIDWATCH_STAMP) + "\"\n");
  EXPECT_TRUE(std::regex_match(first_line, form)) << first_line;
  EXPECT_EQ(p.out(), "") << "release mode writes neither debug lines nor a request log";
}

TEST_F(HostProc, TakenPortEndsWithAnErrorLineAndStatusOne) {
  // Hold the port on every interface, as another server would.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of earlier tests may linger in TIME-WAIT on the port; a server binds past them.
  int on = 1;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  testsupport::Process& p = start(CIDWATCH_BINARY);
  EXPECT_TRUE(testsupport::wait_until([&] { return p.exit_status().has_value(); }));
  close(fd);
  EXPECT_EQ(p.exit_status(), 1);
  EXPECT_NE(p.err().find("\x1b[31mERRO\x1b[0m["), std::string::npos) << p.err();
}

TEST_F(HostProc, UnderAnyTaskLimitServesOrEndsWithItsOwnErrorLine) {
  struct Case {
    int tasks;
    bool must_serve;
  };
  // No thread beside the main one; few enough that the engine, the scan task or its pool goes
  // short; and room for everything.
  std::vector<Case> cases;
  for (int tasks = 1; tasks <= 16; ++tasks) cases.push_back({tasks, false});
  cases.push_back({4096, true});
  for (const auto& c : cases) {
    SCOPED_TRACE("tasks " + std::to_string(c.tasks));
    testsupport::Process& p = start(testsupport::with_task_limit({.argv = {CIDWATCH_BINARY}}, c.tasks));
    ASSERT_TRUE(testsupport::wait_until([&] { return p.exit_status().has_value() || get("/").body == kFirstPass; }))
        << p.err();
    const auto status = p.exit_status();
    if (!status) continue;  // serving
    EXPECT_FALSE(c.must_serve) << p.err();
    EXPECT_EQ(*status, 1) << "128 + a signal's number is a crash\n" << p.err();
    // It ends with its own line, in the configured form; the engine may have told of its
    // threads before.
    const auto own = testsupport::lines_with(p.err(), "\x1b[31mERRO\x1b[0m[");
    if (own.empty()) {
      ADD_FAILURE() << "no error line\n" << p.err();
      continue;
    }
    EXPECT_NE(own.back().find("cidwatch/main.cpp:"), std::string::npos) << own.back();
    EXPECT_TRUE(p.err().ends_with(own.back() + "\n")) << p.err();
    EXPECT_EQ(testsupport::lines_with(p.err(), "cidwatch/main.cpp:").size(), 1u) << p.err();
  }
}

}  // namespace
