#include "backend/pprofsock/pprofsock.hpp"

#include <gperftools/profiler.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/http/http.hpp"
#include "tests/support/headers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/serve.hpp"

// A function with a stable exported name for the symbol lookup.
extern "C" __attribute__((noinline, visibility("default"))) int qarn_pprof_probe(int x) { return x * 3 + 1; }

namespace qarn::pprofsock {
namespace {

using web::Response;

std::string header(const Response& r, std::string_view name) { return testsupport::header_value(r.headers, name); }

// One request through the mounted endpoints, as the engine routes it.
Response serve(std::string method, std::string target, std::string body,
               std::vector<std::string> command_line = {}) {
  web::Engine engine;
  engine.silence_debug_lines();
  mount(engine, std::move(command_line));
  return testsupport::serve(engine, std::move(method), std::move(target), std::move(body));
}

TEST(Endpoints, AnswersByKind) {
  const struct {
    std::string target;
    int status;
    std::string body_start;
  } cases[] = {
      {"/debug/pprof/", 200, "<html>"},
      {"/debug/pprof", 301, ""},
      {"/debug/pprof/goroutine?debug=2", 404, "profile \"goroutine\" has no counterpart in this program\n"},
      {"/debug/pprof/threadcreate", 404, "profile \"threadcreate\""},
      {"/debug/pprof/block", 404, "profile \"block\""},
      {"/debug/pprof/mutex", 404, "profile \"mutex\""},
      {"/debug/pprof/trace?seconds=1", 404, "profile \"trace\""},
      {"/debug/pprof/nonsense", 404, "Unknown profile\n"},
      {"/elsewhere", 404, "404 page not found\n"},
      {"/debug/pprof/heap?seconds=5", 404, "heap over an interval"},
  };
  for (const auto& c : cases) {
    auto r = serve("GET", c.target, "");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.target << ": " << r.body;
  }
  EXPECT_EQ(header(serve("GET", "/debug/pprof", ""), "Location"), "/debug/pprof/");
}

TEST(Endpoints, CmdlineJoinsArgumentsWithNul) {
  auto r = serve("GET", "/debug/pprof/cmdline", "", {"/usr/bin/qarn-lab", "-port", "53441"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("/usr/bin/qarn-lab\0-port\0" "53441", 29));
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
}

TEST(Endpoints, SymbolResolvesExportedFunctions) {
  const auto pc = reinterpret_cast<std::uintptr_t>(&qarn_pprof_probe);
  const std::string words = fmt::format("{:#x}+bogus+0x1", pc);
  const std::string want = fmt::format("num_symbols: 1\n{:#x} qarn_pprof_probe\n", pc);
  EXPECT_EQ(serve("POST", "/debug/pprof/symbol", words).body, want);
  EXPECT_EQ(serve("GET", "/debug/pprof/symbol?" + words, "").body, want);
  EXPECT_EQ(serve("GET", "/debug/pprof/symbol", "").body, "num_symbols: 1\n");
}

TEST(Endpoints, HeapIsTcmallocsSample) {
  for (const char* kind : {"heap", "allocs"}) {
    auto r = serve("GET", fmt::format("/debug/pprof/{}", kind), "");
#ifdef QARN_PPROF_TCMALLOC
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("heap profile:"), std::string::npos) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("MAPPED_LIBRARIES:"), std::string::npos);
#else
    EXPECT_EQ(r.status, 404) << kind;
#endif
  }
}

// Keeps one core busy until stopped, so that the CPU profile has samples.
class Burner {
 public:
  Burner() : thread_([this] {
      volatile std::uint64_t x = 0;
      while (!stop_) x = x + static_cast<std::uint64_t>(qarn_pprof_probe(static_cast<int>(x & 0xff)));
    }) {}
  ~Burner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Endpoints, CpuProfileInGperftoolsFormatOneAtATime) {
  Burner burn;
  auto first = std::async(std::launch::async, [] { return serve("GET", "/debug/pprof/profile?seconds=1", ""); });
  // While the first runs, a second is refused.
  ProfilerState state{};
  for (int i = 0; i < 2000 && !state.enabled; ++i) {
    ProfilerGetCurrentState(&state);
    if (!state.enabled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(state.enabled);
  auto second = serve("GET", "/debug/pprof/profile?seconds=1", "");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: cpu profiling already in use\n");

  auto r = first.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=\"profile\"");
  // The legacy header: five machine words 0, 3, 0, period, 0.
  ASSERT_GE(r.body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t words[5];
  std::memcpy(words, r.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_GT(words[3], 0u);
}

TEST(Endpoints, CpuProfileReadByGoPprof) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not installed";
  Burner burn;
  auto r = serve("GET", "/debug/pprof/profile?seconds=1", "");
  ASSERT_EQ(r.status, 200);
  const auto file = std::filesystem::temp_directory_path() / fmt::format("pprofsock-test-{}.prof", ::getpid());
  std::ofstream(file, std::ios::binary) << r.body;
  auto out = testsupport::run({"go", "tool", "pprof", "-raw", fmt::format("/proc/{}/exe", ::getpid()), file.string()});
  ASSERT_TRUE(out) << out.error().message();
  std::filesystem::remove(file);
  EXPECT_NE(out->find("PeriodType: cpu nanoseconds"), std::string::npos) << out->substr(0, 500);
  EXPECT_NE(out->find("Samples:"), std::string::npos);
}

// ---- over the socket ----

struct Answer {
  long status = 0;
  std::string body;
};

Answer get_over_unix(const std::string& socket, const std::string& path) {
  http::Transfer t({.url = "http://localhost" + path, .unix_socket = socket});
  const long status = t.await_end() ? t.status() : 0;
  return {.status = status, .body = std::move(t.body())};
}

// The whole answer to one request on a connection of its own, with the engine's Date line cut out.
std::string raw_exchange(const std::string& socket, const std::string& request) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, socket.c_str(), socket.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "no connection";
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (auto date = answer.find("\r\nDate: "); date != std::string::npos)
    answer.erase(date, answer.find("\r\n", date + 2) - date);
  return answer;
}

TEST(Server, ServesOverAUnixSocket) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pprofsock-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "lab.sock").string();
  web::Engine engine;
  engine.silence_debug_lines();
  mount(engine, {"qarn-lab"});
  auto listening = engine.listen_unix(path);
  ASSERT_TRUE(listening) << listening.error().message();
  std::jthread serving([&] { (void)engine.serve(); });

  auto cmd = get_over_unix(path, "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  EXPECT_EQ(cmd.body, "qarn-lab");
  EXPECT_EQ(get_over_unix(path, "/debug/pprof/mutex").status, 404);
  // The endpoints' own headers, in their order, and their own 404 text for any other path.
  EXPECT_EQ(raw_exchange(path, "GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
  EXPECT_EQ(raw_exchange(path, "DELETE /debug/pprof HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /debug/pprof/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  engine.stop();
  std::filesystem::remove_all(dir);
}

TEST(Server, ListenFailureNamesThePath) {
  web::Engine engine;
  auto server = engine.listen_unix("/nonexistent-dir-for-test/lab.sock");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "listen unix /nonexistent-dir-for-test/lab.sock: bind: No such file or directory");
}

}  // namespace
}  // namespace qarn::pprofsock
