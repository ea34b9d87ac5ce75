// qarn-lab's start-up, run as the real program against the device's fixed paths under
// /qarnapp, with a stand-in gateway and certificates made here. Needs root.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

using testsupport::kCertsDir;
using testsupport::kPprofSocket;
// Named explicitly with -dbpath by the schema test, which also creates the parent directory,
// because SQLite makes a missing file but not a missing directory.
const fs::path kDefaultStore = "/qarnapp/var/razuzideve.db";

// Each test gets its own lab environment in lab_, and the helpers below forward to it. They
// dereference the optional unchecked, so they may be called only once SetUp has filled it.
class LabStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so lab_ stays empty, and gtest then does not run the test
    // body that would use it.
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
    lab_.emplace(std::vector<fs::path>{kDefaultStore});
  }

  // Carries only arguments and a binary. A test that needs environment variables calls
  // lab_->start_lab itself. The returned references can be held side by side, as the takeover test
  // does with two labs.
  Process& start_lab(std::vector<std::string> args = {}, std::string binary = {}) {
    return lab_->start_lab({.args = std::move(args), .binary = std::move(binary)});
  }
  Process& start_gateway() { return lab_->start_gateway(); }
  const fs::path& tmp() const { return lab_->tmp(); }
  int port() const { return lab_->port(); }
  std::string url(std::string_view path) const { return lab_->url(path); }
  // Listening at all: routes are mounted before the server listens.
  bool http_served() const { return testsupport::tcp_accepts(port()); }
  // Waits, where http_served() probes once. Use this one for "comes up" and the single probe for
  // "is not up now".
  bool wait_http_served() const { return lab_->wait_http_served(); }
  // The profiling socket answers with the command line of the lab that holds it.
  std::string pprof_cmdline() const {
    auto a = testsupport::http_unix(kPprofSocket.string(), "GET", "/debug/pprof/cmdline");
    // Any status but 200 becomes an empty string, so a test can poll this until it is non-empty,
    // or until it contains an argument that tells one lab process from another.
    return a.status == 200 ? a.body : "";
  }
  // Matches the logger's red level tag with its colour codes, so text that reaches the same stream
  // without that tag, such as the store's own report, is not counted.
  static std::vector<std::string> error_lines(const std::string& err) {
    return testsupport::lines_with(err, "\x1b[31mERRO\x1b[0m");
  }
  static const testsupport::Certs& certs() { return testsupport::shared_certs(); }

  std::optional<testsupport::Lab> lab_;
};

TEST_F(LabStartup, WaitsForTheGatewayWhileServingItsProfilingSocket) {
  auto& lab = start_lab();
  // The answering socket proves that the process is up. Without this wait, the check below that
  // nothing is served could pass merely because the lab had not started yet.
  ASSERT_TRUE(testsupport::wait_until([&] { return !pprof_cmdline().empty(); })) << lab.err();
  EXPECT_NE(pprof_cmdline().find("qarn-lab"), std::string::npos);
  const auto heap = testsupport::http_unix(kPprofSocket.string(), "GET", "/debug/pprof/heap");
#ifdef QARN_LAB_WITHOUT_TCMALLOC
  EXPECT_EQ(heap.status, 404) << "sanitizer builds keep their own allocator";
#else
  // Heap sampling is on by default (every 512 KiB).
  EXPECT_EQ(heap.status, 200);
  // The number after the slash is the sampling period in bytes: 512 * 1024 = 524288.
  EXPECT_NE(heap.body.find("@ heap_v2/524288"), std::string::npos) << heap.body.substr(0, 300);
#endif
  EXPECT_FALSE(http_served()) << "no route is served while the gateway is missing";
  EXPECT_FALSE(lab.exit_status()) << lab.err();

  // The gateway's certificate names gateway.qarnapp.test only: names are not compared.
  start_gateway();
  ASSERT_TRUE(wait_http_served()) << lab.err();
  // Waiting for a missing gateway must not be reported at error level, so the list is empty even
  // though the lab started first.
  EXPECT_EQ(error_lines(lab.err()), std::vector<std::string>{});
  EXPECT_NE(lab.err().find(fmt::format("listen {}", port())), std::string::npos);
  // Without a build stamp: no release line, and the engine's debug lines on standard output.
  EXPECT_EQ(lab.err().find("release version"), std::string::npos);
  EXPECT_NE(lab.out(), "");
}

TEST_F(LabStartup, NeverAcceptsAGatewayOfAnotherAuthority) {
  auto& foreign = lab_->start_gateway(certs().foreign_server_crt, certs().foreign_server_key);
  auto& lab = start_lab();
  // Two refused handshakes: the lab keeps trying and serves nothing meanwhile.
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::lines_with(lab.err(), "certificate verify failed").size() >= 2; }))
      << lab.err();
  // Checked after two failed handshakes, so the closed port is the result of refusal and not of a
  // lab that has yet to try.
  EXPECT_FALSE(http_served());
  EXPECT_FALSE(lab.exit_status());

  // The foreign gateway must be gone before the proper one starts. The lab is not restarted: the
  // same process has to recover by its own retries.
  foreign.signal(SIGTERM);
  ASSERT_TRUE(foreign.wait_exit());
  start_gateway();
  EXPECT_TRUE(wait_http_served()) << lab.err();
}

TEST_F(LabStartup, MissingKeyFileEndsWithOneLineAndStatus1) {
  // No gateway runs in this test, so the lab has to fail on the unreadable key at once instead of
  // waiting as it does for a missing gateway.
  fs::remove(kCertsDir / "app.key");
  auto& lab = start_lab();
  ASSERT_EQ(lab.wait_exit(), 1) << lab.err();
  const auto errors = error_lines(lab.err());
  ASSERT_EQ(errors.size(), 1u) << lab.err();
  EXPECT_NE(errors[0].find("api server: failed to create api CONN, open /qarnapp/run/certs/app.key: No such file or "
                           "directory"),
            std::string::npos)
      << errors[0];
}

TEST_F(LabStartup, StoreThatCannotBeOpenedOrMigratedGivesTheStoresLineAndTwoErrors) {
  // 4096 bytes of 'x' lack SQLite's file header. Such a file can be opened, and the error comes
  // only when SQLite first reads it, which covers a later failure than the missing directory does.
  std::ofstream(tmp() / "not-a-store.db") << std::string(4096, 'x');
  const struct {
    fs::path store;
    std::string stores_own;  // the store's own report, apart from the process logger
    std::string message;
  } cases[] = {
      {tmp() / "absent" / "lab.db", "failed to initialize database, got error unable to open database file",
       "unable to open database file"},
      {tmp() / "not-a-store.db", "file is not a database\\n", "file is not a database"},
  };
  for (const auto& c : cases) {
    auto& lab = start_lab({"-dbpath", c.store.string()});
    ASSERT_EQ(lab.wait_exit(), 1) << lab.err();
    const std::string err = lab.err();
    const auto own = testsupport::lines_with(err, c.stores_own);
    // Exactly one line may match. In the second case the search text ends in a backslash and an
    // 'n' as two characters, which keeps the two error lines, where a blank follows the message,
    // from matching too.
    ASSERT_EQ(own.size(), 1u) << err;
    const auto errors = error_lines(err);
    ASSERT_EQ(errors.size(), 2u) << err;
    // The "() " before and the blank after pin the whole message: "() file is not a database "
    // matches, while a prefix or suffix added to the message would not. The second error must
    // differ by "api server: " alone.
    EXPECT_NE(errors[0].find("() " + c.message + " "), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("() api server: " + c.message + " "), std::string::npos) << errors[1];
    // In that order: the store's report, the store's failure, the server's end.
    EXPECT_LT(err.find(own[0]), err.find(errors[0])) << err;
    EXPECT_LT(err.find(errors[0]), err.find(errors[1])) << err;
  }
  // A failed open must not create the missing parent directory as a side effect.
  EXPECT_FALSE(fs::exists(tmp() / "absent"));
}

TEST_F(LabStartup, ServerFailureEndsWithStatus1) {
  start_gateway();
  // Names under .invalid are reserved never to resolve, so the host cannot be listened on. The
  // gateway is started first so that the lab gets past waiting for it.
  auto& lab = lab_->start_lab({.env = {"QARN_LAB_HOST=lab.qarnapp.invalid"}});
  // The longer limit leaves room for a slow name lookup.
  ASSERT_EQ(lab.wait_exit(120s), 1) << lab.err();
  const auto errors = error_lines(lab.err());
  ASSERT_EQ(errors.size(), 1u) << lab.err();
  EXPECT_NE(errors[0].find("api server: "), std::string::npos);
}

TEST_F(LabStartup, CommandLineErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-nosuch"}, 2}, {{"-port", "many"}, 2}, {{"-h"}, 0}, {{"--help"}, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> argv{"qarn-lab"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Starts the program directly, with argv[0] written out above, so that the lab sees exactly
    // the arguments of the case.
    auto& lab = lab_->start({.argv = argv, .program = QARN_LAB_BINARY});
    EXPECT_EQ(lab.wait_exit(), c.status) << c.args[0];
    // Help and errors both print the usage on standard error; only the status tells them apart, 0
    // for help and 2 for a bad flag or value.
    EXPECT_NE(lab.err().find("-dbpath string"), std::string::npos) << lab.err();
  }
}

TEST_F(LabStartup, UnservedRequestsAreLoggedByTheErrorStatusLogger) {
  start_gateway();
  auto& lab = start_lab();
  ASSERT_TRUE(wait_http_served()) << lab.err();

  const auto get = testsupport::http("GET", url("/sysinfo"));
  // The redirect is examined only if the plain path answers 200 on this machine; the 404 checks
  // below do not depend on it.
  if (get.status == 200) {
    // A trailing slash is redirected, and a redirect is no error.
    const auto redirect = testsupport::http("GET", url("/sysinfo/"));
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.location, "/sysinfo");
  }
  const auto post = testsupport::http("POST", url("/sysinfo"));
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "404 page not found");
  EXPECT_EQ(post.content_type, "text/plain");

  // The client can hold the answer before the log line is written, so the line is waited for.
  ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::lines_with(lab.err(), "404 POST /sysinfo").empty(); }))
      << lab.err();
  const auto line = testsupport::lines_with(lab.err(), "404 POST /sysinfo")[0];
  EXPECT_NE(line.find("\x1b[31mERRO\x1b[0m["), std::string::npos) << line;
  // The path and an empty error listing: the message ends in a blank, then the padding.
  const auto rest = line.substr(line.find("404 POST /sysinfo ") + 18);
  // The 18 characters skipped are "404 POST /sysinfo " (4 + 5 + 9). Only blanks may remain, and an
  // empty rest passes as well.
  EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << line;
  // The redirect was answered before the POST was sent, and the POST's line has already been seen,
  // so a line for the redirect would be expected here by now.
  EXPECT_TRUE(testsupport::lines_with(lab.err(), "/sysinfo/").empty()) << lab.err();
}

// The differing -dbpath values serve as marks in the command line that the socket reports. No
// gateway runs, so neither lab gets as far as listening for HTTP.
TEST_F(LabStartup, SecondStartTakesOverTheProfilingSocket) {
  auto& first = start_lab({"-dbpath", (tmp() / "first.db").string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return pprof_cmdline().find("first.db") != std::string::npos; }))
      << first.err();
  auto& second = start_lab({"-dbpath", (tmp() / "second.db").string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return pprof_cmdline().find("second.db") != std::string::npos; }))
      << second.err();
  EXPECT_FALSE(first.exit_status()) << "the first keeps running without its socket";
}

// A connection to a unix socket with one request sent on it, closed when the object goes,
// without the answer read.
class AskAndLeave {
 public:
  AskAndLeave(const fs::path& socket, std::string_view request) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // The + 1 copies the terminating NUL. The path including it must fit into sun_path.
    std::memcpy(at.sun_path, socket.c_str(), socket.string().size() + 1);
    // SOCK_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would
    // hold the connection open after the destructor's close.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
      sent_ = ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  ~AskAndLeave() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  AskAndLeave(const AskAndLeave&) = delete;
  AskAndLeave& operator=(const AskAndLeave&) = delete;
  // False if the socket, the connection or the complete write failed. True says only that the
  // request was handed over, not that it was acted on.
  bool sent() const { return sent_; }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

TEST_F(LabStartup, ProfilesNeverTakeTheLabDown) {
  testsupport::SmallTmpfs small("size=64k");
  ASSERT_TRUE(small.mounted());
  const fs::path temp_dir = small.path() / "tmp";
  auto& lab = lab_->start_lab({.env = {"TMPDIR=" + temp_dir.string()}});
  ASSERT_TRUE(testsupport::wait_until([&] { return !pprof_cmdline().empty(); })) << lab.err();
  // Each call samples for a second, so the polling loops below advance at about that pace while
  // the profiler is free.
  auto profile = [] { return testsupport::http_unix(kPprofSocket.string(), "GET", "/debug/pprof/profile?seconds=1"); };

  // The temporary directory the environment names, missing, then there but without a free
  // block: a profile needs none, and writes nothing there.
  auto missing = profile();
  EXPECT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.header("Content-Disposition"), "attachment; filename=\"profile\"");
  // Created before the filler uses up the space, so the second profile meets a directory that
  // exists on a full file system.
  fs::create_directory(temp_dir);
  small.fill("filler");
  auto full = profile();
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.header("Content-Disposition"), "attachment; filename=\"profile\"");
  EXPECT_TRUE(fs::is_empty(temp_dir));

  // A profile without end: its length overflows no clock, and its client leaving ends it and
  // nothing else of the lab.
  {
    // The seconds are 2^63 - 1, the largest signed 64-bit value, so adding them to any current
    // time would overflow.
    AskAndLeave endless(kPprofSocket, "GET /debug/pprof/profile?seconds=9223372036854775807 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(endless.sent());
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return profile().body == "Could not enable CPU profiling: cpu profiling already in use\n"; }))
        << "the endless profile does not run";
  }
  // The closing brace above has closed the connection. The lab may notice that with a delay, hence
  // the polling until a new profile is accepted.
  EXPECT_TRUE(testsupport::wait_until([&] { return profile().status == 200; })) << "the profiler is still held";
  EXPECT_NE(pprof_cmdline(), "");
  EXPECT_FALSE(lab.exit_status()) << lab.err();
}

TEST_F(LabStartup, DefaultStoreSchemaReadBackWithSqlite3) {
  start_gateway();
  fs::create_directories(kDefaultStore.parent_path());
  auto& lab = start_lab({"-dbpath", kDefaultStore.string()});
  // A bad store ends the lab even without a gateway, so by the time HTTP is served the store has
  // been opened and its tables made.
  ASSERT_TRUE(wait_http_served()) << lab.err();
  auto schema = testsupport::run({"/usr/bin/sqlite3", kDefaultStore.string(), ".schema"});
  ASSERT_TRUE(schema) << schema.error().message();
  // SQLite prints the stored CREATE statements, so quoting, column order and table order all
  // count. It adds sqlite_sequence itself because of AUTOINCREMENT.
  EXPECT_EQ(*schema,
            "CREATE TABLE `ping_latencies` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
            "`updated_at` datetime,`deleted_at` datetime,`rtt` integer);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE INDEX `idx_ping_latencies_deleted_at` ON `ping_latencies`(`deleted_at`);\n"
            "CREATE TABLE `version_tags` (`url` text,`tag` text,PRIMARY KEY (`url`));\n");
}

TEST_F(LabStartup, BuildStampSwitchesToReleaseMode) {
  start_gateway();
  auto& lab = start_lab({}, QARN_LAB_STAMPED_BINARY);
  ASSERT_TRUE(wait_http_served()) << lab.err();
  const auto info = testsupport::lines_with(lab.err(), "\x1b[36mINFO\x1b[0m");
  // More lines may follow, but the first two must be the release line and then the listen line.
  ASSERT_GE(info.size(), 2u) << lab.err();
  EXPECT_NE(info[0].find("release version:  " QARN_TEST_STAMP), std::string::npos) << info[0];
  EXPECT_NE(info[1].find(fmt::format("listen {}", port())), std::string::npos) << info[1];
  // The counterpart of the first test, where the binary without a stamp does write to standard
  // output.
  EXPECT_EQ(lab.out(), "") << "release mode writes no debug lines";
}

}  // namespace
}  // namespace qarn
