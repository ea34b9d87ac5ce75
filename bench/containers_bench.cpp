// Container statistics of the lab.
//   One statistics line decoded and turned into its record: a recorded podman line and a line in
//   the Docker engine's own form (target: under 10 us each).
//   The lab's CPU use while it watches 50 containers that each send one sample a second, from a
//   scripted engine in a child process (target: under 1 % of one core).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backend/containers/containers.hpp"
#include "backend/containers/detail/stats.hpp"
#include "libs/docker/docker.hpp"
#include "libs/log/log.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::containers {
namespace {

using namespace std::chrono_literals;

// Line n of a recorded file, counted from 0: n + 1 lines are read and the last one is kept.
std::string line_of(const std::string& file, int n) {
  std::ifstream in(std::string(QARN_DOCKER_TESTDATA) + "/" + file);
  std::string line;
  for (int i = 0; i <= n; ++i) std::getline(in, line);
  return line;
}

// Times decoding and computing together, as one sample needs both. The container and its labels
// are built outside the loop and so are not timed.
void decode_and_compute(benchmark::State& state, const std::string& line) {
  const docker::Container ct{.Id = std::string(64, 'c'), .Names = {"/web"}};
  const LabelList labels = std::vector<std::vector<std::string>>{{"a", "1"}, {"com.example.role", "frontend"}};
  for (auto _ : state) {
    auto sample = docker::decode_stats(line);
    if (!sample) state.SkipWithError(sample.error().message().c_str());
    auto record = detail::compute_stats(ct, *sample, labels);
    benchmark::DoNotOptimize(record);
  }
  // Lets the report show throughput in bytes of input besides the time per line.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_DecodeAndComputePodmanLine(benchmark::State& state) {
  decode_and_compute(state, line_of("podman_stats.jsonl", 1));
}
BENCHMARK(BM_DecodeAndComputePodmanLine)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndComputeDockerLine(benchmark::State& state) {
  decode_and_compute(state, line_of("docker_stats.jsonl", 0));
}
BENCHMARK(BM_DecodeAndComputeDockerLine)->Unit(benchmark::kMicrosecond);

void BM_WriteContainerStatsJson(benchmark::State& state) {
  const docker::Container ct{.Id = std::string(64, 'c'), .Names = {"/web"}};
  const LabelList labels = std::vector<std::vector<std::string>>{{"a", "1"}, {"com.example.role", "frontend"}};
  // Built once before the loop, so that only the encoding is timed; value() allows no failed
  // decode here.
  const auto record = detail::compute_stats(ct, docker::decode_stats(line_of("docker_stats.jsonl", 0)).value(), labels);
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(record));
}
BENCHMARK(BM_WriteContainerStatsJson)->Unit(benchmark::kMicrosecond);

constexpr int kContainers = 50;

// The index plus one as 64 hex digits: container 0 ends in 1, container 49 in 32. The child
// registers and feeds its containers under these same ids.
std::string container_id(int i) { return fmt::format("{:064x}", i + 1); }

// The scripted engine with its 50 containers, each fed one sample a second, in a child process
// so that its work is not counted as the lab's.
pid_t start_engine(const std::string& socket, int ready_fd) {
  // Called before the web engine and the monitor exist, so the child does not inherit a copy of
  // either. Only the parent returns from this function; the child stays in the loop below until it
  // is killed.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  testsupport::FakeEngine engine(socket);
  std::vector<testsupport::FakeContainer> running;
  for (int i = 0; i < kContainers; ++i)
    running.push_back({.id = container_id(i), .names = {fmt::format("/svc-{}", i)}, .labels = R"({"a":"1"})"});
  // The containers are set before the ready byte is written, so the parent cannot connect to an
  // engine that still has an empty list.
  engine.set_running(running);
  (void)!::write(ready_fd, "r", 1);
  const std::string sample = line_of("podman_stats.jsonl", 1);
  // Each wake-up is set from the previous target rather than from the present time, so the time
  // spent sending does not stretch the one-second period.
  for (auto next = std::chrono::steady_clock::now();; next += 1s) {
    for (int i = 0; i < kContainers; ++i) engine.send_line(container_id(i), sample);
    std::this_thread::sleep_until(next + 1s);
  }
}

// User and system time of all threads of this process. Child processes are not in RUSAGE_SELF,
// which keeps the scripted engine out of the figure.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_WatchFiftyContainers(benchmark::State& state) {
  const testsupport::TempDir dir("containers-bench");
  const std::string socket = (dir.path() / "engine.sock").string();
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t engine = start_engine(socket, ready[1]);
  // The read that follows blocks until the child writes its byte, and so orders the monitor's
  // start after the engine's.
  char r;
  (void)!::read(ready[0], &r, 1);

  {
    // This scope ends before the child is killed, so the monitor is torn down while its engine is
    // still running.
    web::Engine web;
    // Nothing is created at the second socket's path, so all watched containers come from the
    // scripted engine.
    Monitor monitor({.system_engine = "unix://" + socket, .app_engine = "unix://" + (dir.path() / "absent.sock").string()});
    RegisterDocker(web, monitor);
    web::Request get{.method = "GET", .target = "/docker", .path = "/docker", .raw_query = {}, .headers = {},
                     .body = {}, .remote_address = {}};
    // Counts opening braces instead of parsing the answer, taking three for each container: 50
    // containers need at least 150. A change in the record's nesting would change that factor,
    // here and in the "watched" counter.
    auto watched = [&] { return std::ranges::count(web.serve_for_test(get).body, '{') >= kContainers * 3; };
    // Waiting here keeps the cost of connecting and of the first samples out of the measured
    // window.
    if (!testsupport::wait_until(watched, 60s)) state.SkipWithError("the containers were not all watched within 60 s");

    const auto window = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
      const double cpu0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      // This thread only sleeps, so the CPU time gained meanwhile is that of the process's other
      // threads.
      std::this_thread::sleep_for(window);
      const double cpu = cpu_seconds() - cpu0;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(wall);
      // For example, 0.15 s of CPU time over a window of 30 s is 0.5 percent of one core.
      state.counters["cpu_percent_of_one_core"] = cpu / wall * 100;
    }
    // Asked again after the window, to show that the containers were still being watched at its
    // end.
    state.counters["watched"] = static_cast<double>(std::ranges::count(web.serve_for_test(get).body, '{') / 3);
  }
  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}
// The argument is the window in seconds. One iteration is fixed because each lasts the whole
// window, and manual time reports that window without the setup.
BENCHMARK(BM_WatchFiftyContainers)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qarn::containers

int main(int argc, char** argv) {
  // Logging is set up before any benchmark runs, which is why this program has its own main
  // instead of BENCHMARK_MAIN.
  qarn::log::configure();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
