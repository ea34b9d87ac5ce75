#include "backend/pprofsock/pprofsock.hpp"
#include "backend/pprofsock/detail/cpu_profile.hpp"

#include <gperftools/profiler.h>
#ifdef QARN_PPROF_TCMALLOC
#include <gperftools/malloc_hook_c.h>
#endif
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/headers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/serve.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/web_client.hpp"

// A function with a stable exported name for the symbol lookup.
extern "C" __attribute__((noinline, visibility("default"))) int qarn_pprof_probe(int x) { return x * 3 + 1; }

namespace qarn::pprofsock {
namespace {

using web::Response;

std::string header(const Response& r, std::string_view name) { return testsupport::header_value(r.headers, name); }

// One request through the mounted endpoints, as the engine routes it.
Response serve(std::string method, std::string target, std::string body, Options options = {}) {
  web::Engine engine;
  engine.silence_debug_lines();
  mount(engine, std::move(options));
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
  auto r = serve("GET", "/debug/pprof/cmdline", "", {.command_line = {"/usr/bin/qarn-lab", "-port", "53441"}});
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
  testsupport::TempDir dir("pprofsock-test");
  const auto file = dir.path() / "cpu.prof";
  std::ofstream(file, std::ios::binary) << r.body;
  auto out = testsupport::run({"go", "tool", "pprof", "-raw", fmt::format("/proc/{}/exe", ::getpid()), file.string()});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("PeriodType: cpu nanoseconds"), std::string::npos) << out->substr(0, 500);
  EXPECT_NE(out->find("Samples:"), std::string::npos);
}

// The legacy header of a CPU profile: five machine words 0, 3, 0, period, 0.
bool has_profile_header(const std::string& profile) {
  std::uintptr_t words[5];
  if (profile.size() < sizeof words) return false;
  std::memcpy(words, profile.data(), sizeof words);
  return words[0] == 0 && words[1] == 3 && words[3] > 0;
}

TEST(CpuProfile, EndSaturatesWhereTheClockEnds) {
  using std::chrono::steady_clock;
  const auto max = steady_clock::time_point::max();
  const auto now = steady_clock::now();
  const auto late = max - std::chrono::seconds(10);
  const long long room = std::chrono::duration_cast<std::chrono::seconds>(max - now).count();
  const struct {
    steady_clock::time_point now;
    long long seconds;
    steady_clock::time_point end;
  } cases[] = {
      {now, 1, now + std::chrono::seconds(1)},
      {now, 30, now + std::chrono::seconds(30)},
      {now, room - 1, now + std::chrono::seconds(room - 1)},
      {now, room, max},
      {now, room + 1, max},
      {now, std::numeric_limits<long long>::max(), max},
      {late, 9, late + std::chrono::seconds(9)},
      {late, 10, max},
      {late, 11, max},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::profile_end(c.now, c.seconds), c.end) << c.seconds << " s from " << c.now.time_since_epoch().count();
}

TEST(CpuProfile, EndsWhenItsClientLeavesAndFreesTheProfiler) {
  Burner burn;
  std::stop_source client;
  auto endless = std::async(std::launch::async, [&] {
    return detail::profile_cpu(std::numeric_limits<long long>::max(), client.get_token());
  });
  ProfilerState state{};
  ASSERT_TRUE(testsupport::wait_until([&] {
    ProfilerGetCurrentState(&state);
    return state.enabled != 0;
  }));
  EXPECT_EQ(endless.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it ended by itself";

  client.request_stop();
  ASSERT_EQ(endless.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the profile goes on";
  auto profile = endless.get();
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_TRUE(has_profile_header(*profile));
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);

  auto next = detail::profile_cpu(1, {});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(has_profile_header(*next));
}

// Busy threads whose stacks differ at every sample: each level of the recursion takes one of
// two functions at random, so the profile holds many distinct stacks.
extern "C" __attribute__((noinline)) int qarn_pprof_left(unsigned depth, unsigned seed);
extern "C" __attribute__((noinline)) int qarn_pprof_right(unsigned depth, unsigned seed);
// The empty asm after each call keeps every level a frame of its own: without it the compiler
// turns a function's calls of itself into a loop.
extern "C" int qarn_pprof_left(unsigned depth, unsigned seed) {
  if (depth == 0) return static_cast<int>(seed & 1);
  seed = seed * 1103515245u + 12345u;
  const int below = (seed >> 16) & 1 ? qarn_pprof_left(depth - 1, seed) : qarn_pprof_right(depth - 1, seed);
  asm volatile("" ::: "memory");
  return 1 + below;
}
extern "C" int qarn_pprof_right(unsigned depth, unsigned seed) {
  if (depth == 0) return static_cast<int>(seed & 3);
  seed = seed * 22695477u + 1u;
  const int below = (seed >> 16) & 1 ? qarn_pprof_right(depth - 1, seed) : qarn_pprof_left(depth - 1, seed);
  asm volatile("" ::: "memory");
  return 2 + below;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Threads that burn CPU under ever new stacks and allocate nothing while they run.
class DistinctStacks {
 public:
  explicit DistinctStacks(unsigned threads) {
    for (unsigned t = 0; t < threads; ++t)
      busy_.emplace_back([this, t] {
        volatile int sink = 0;
        for (unsigned seed = t; !stop_; ++seed) sink = sink + qarn_pprof_left(56, seed);
      });
  }
  ~DistinctStacks() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> busy_;  // joined before stop_ goes
};

// Returns once the process has spent `seconds` more of CPU time, which is what the profiler
// samples, however busy the machine is (or after two minutes, whatever it spent).
void spend_cpu_seconds(double seconds) {
  const double until = process_cpu_seconds() + seconds;
  testsupport::wait_until([&] { return process_cpu_seconds() >= until; }, std::chrono::seconds(120));
}

// The legacy header, the samples, and last the map of the program's memory, which the profiler
// writes as it stops.
void expect_whole(const std::string& profile) {
  EXPECT_TRUE(has_profile_header(profile));
  const std::uintptr_t trailer[3] = {0, 1, 0};
  const auto at = std::string_view(profile).rfind(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_NE(profile.find("pprofsock_test", at), std::string::npos) << "the map of the memory is missing";
}

// What a pipe and a reader's first 16 KiB read hold: a profile larger than this would have
// made the profiler wait for a reader.
constexpr std::size_t kPipeAndRead = 65536 + 16384;

TEST(CpuProfile, OutputLargerThanAPipeHoldsComesWhole) {
  DistinctStacks busy(4);
  std::stop_source enough;
  std::jthread timer([&] {
    spend_cpu_seconds(6);
    enough.request_stop();
  });
  auto profile = detail::profile_cpu(std::numeric_limits<long long>::max(), enough.get_token());
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_GT(profile->size(), kPipeAndRead) << "too small to show that a large profile comes whole";
  expect_whole(*profile);
}

#ifdef QARN_PPROF_TCMALLOC
// Stands for a thread that SIGPROF caught inside the allocator, holding its lock: while the gate
// is closed, every allocation on a thread that has not been let through waits until it opens.
// tcmalloc calls the hook after the allocation, holding none of its own locks. Not
// testsupport::Gate: what the hook waits on must not allocate.
thread_local bool through_the_gate = false;
std::atomic<int> gate_open{0};

class AllocatorGate {
 public:
  AllocatorGate() {
    gate_open = 0;
    let_through();
    MallocHook_AddNewHook(&hold);
  }
  ~AllocatorGate() {
    open();
    MallocHook_RemoveNewHook(&hold);
    through_the_gate = false;
  }
  AllocatorGate(const AllocatorGate&) = delete;
  AllocatorGate& operator=(const AllocatorGate&) = delete;

  static void let_through() { through_the_gate = true; }
  void open() {
    gate_open = 1;
    gate_open.notify_all();
  }

 private:
  static void hold(const void*, std::size_t) {
    if (!through_the_gate) gate_open.wait(0);
  }
};

#endif

// Nothing that the profiler waits on, in its signal handler or as it stops, may wait on the
// allocator: a thread that the signal interrupts may hold its lock. Here every allocation
// outside this test's own two threads waits until the gate opens, and the busy threads that
// the signal hits allocate nothing.
TEST(CpuProfile, EndsWhileTheAllocatorIsHeld) {
#ifndef QARN_PPROF_TCMALLOC
  GTEST_SKIP() << "the allocator's hooks are tcmalloc's, which sanitizer builds leave out";
#else
  DistinctStacks busy(4);
  std::stop_source enough;
  AllocatorGate gate;
  auto profile = std::async(std::launch::async, [&] {
    AllocatorGate::let_through();
    return detail::profile_cpu(std::numeric_limits<long long>::max(), enough.get_token());
  });
  spend_cpu_seconds(6);
  enough.request_stop();
  const bool ended = profile.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate.open();  // else a stuck profile would never end, nor the test
  auto result = profile.get();
  ASSERT_TRUE(ended) << "the profile did not end within 20 s of its stop while the allocator was held";
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_GT(result->size(), kPipeAndRead) << "too small to have needed a reader while the profiler wrote";
  expect_whole(*result);
#endif
}

// A temporary directory (TMPDIR) that is missing or out of room neither ends the process nor
// fails a profile, which needs none, and gets nothing written into it.
TEST(CpuProfile, TemporaryDirectoryMissingOrFull) {
  Burner burn;
  testsupport::TempDir base("cpu-profile");
  testsupport::SmallTmpfs no_inodes("size=64k,nr_inodes=2");
  testsupport::SmallTmpfs no_blocks("size=64k");
  std::vector<std::pair<std::string, std::filesystem::path>> cases = {{"missing", base.path() / "absent"}};
  const bool full_ones = no_inodes.mounted() && no_blocks.mounted();
  if (full_ones) {
    std::ofstream(no_inodes.path() / "filler") << "x";  // the last free inode
    no_blocks.fill("filler");
    cases.emplace_back("no inode left", no_inodes.path());
    cases.emplace_back("no block left", no_blocks.path());
  }
  for (const auto& [name, dir] : cases) {
    SCOPED_TRACE(name);
    testsupport::ScopedEnv tmpdir("TMPDIR", dir.string());
    for (int i = 0; i < 2; ++i) {  // and the next one as well
      Response r = serve("GET", "/debug/pprof/profile?seconds=1", "");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(has_profile_header(r.body));
    }
    if (name == "missing") {
      EXPECT_FALSE(std::filesystem::exists(dir));
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename(), "filler") << "left behind";
  }
  if (!full_ones) GTEST_SKIP() << "the full file systems need root to mount a small tmpfs";
}

// ---- over the socket ----

// The whole answer to one request on a connection of its own, with the engine's Date line cut out.
std::string raw_exchange(const std::string& socket, const std::string& request) {
  testsupport::Client client(socket);
  client.send_raw(request);
  std::string answer = client.read_to_close();
  if (auto date = answer.find("\r\nDate: "); date != std::string::npos)
    answer.erase(date, answer.find("\r\n", date + 2) - date);
  return answer;
}

TEST(Server, ServesOverAUnixSocket) {
  testsupport::TempDir dir("pprofsock");
  const std::string path = (dir.path() / "lab.sock").string();
  web::Engine engine;
  engine.silence_debug_lines();
  mount(engine, {.command_line = {"qarn-lab"}});
  auto listening = engine.listen_unix(path);
  ASSERT_TRUE(listening) << listening.error().message();
  std::jthread serving([&] { (void)engine.serve(); });

  auto cmd = testsupport::http_unix(path, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  EXPECT_EQ(cmd.body, "qarn-lab");
  EXPECT_EQ(testsupport::http_unix(path, "GET", "/debug/pprof/mutex").status, 404);
  // The endpoints' own headers, in their order, and their own 404 text for any other path.
  EXPECT_EQ(raw_exchange(path, "GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
  EXPECT_EQ(raw_exchange(path, "DELETE /debug/pprof HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /debug/pprof/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  engine.stop();
}

TEST(Server, ListenFailureNamesThePath) {
  web::Engine engine;
  auto server = engine.listen_unix("/nonexistent-dir-for-test/lab.sock");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "listen unix /nonexistent-dir-for-test/lab.sock: bind: No such file or directory");
}

}  // namespace
}  // namespace qarn::pprofsock
