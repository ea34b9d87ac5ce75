// Host metrics and the process table of the lab.
//   collectMetrics without its one-second CPU sample, with heap allocations per call;
//   GET "/process" with 1,000 extra sleeping processes, beside `ps` listing the same table.
// --sleepers=N sets the number of extra processes (0 for the machine's own table).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/systeminfo/detail/metrics.hpp"
#include "backend/systeminfo/detail/process.hpp"
#include "libs/exec/exec.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// g++ cannot see that these pair with the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop


namespace qarn::systeminfo {
namespace {

void BM_CollectMetricsWithoutCpuSample(benchmark::State& state) {
  detail::MetricsCaches caches;
  hoststat::Roots roots;
  detail::collectMetrics(roots, std::chrono::milliseconds(0), caches);  // caches filled, as in service
  std::uint64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(detail::collectMetrics(roots, std::chrono::milliseconds(0), caches));
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectMetricsWithoutCpuSample)->Unit(benchmark::kMicrosecond);

// The JSON writing alone: one snapshot of this machine, and its process table.
void BM_WriteMetricsJson(benchmark::State& state) {
  detail::MetricsCaches caches;
  auto metrics = detail::collectMetrics(hoststat::Roots(), std::chrono::milliseconds(0), caches);
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(metrics));
}
BENCHMARK(BM_WriteMetricsJson)->Unit(benchmark::kMicrosecond);

void BM_WriteProcessListJson(benchmark::State& state) {
  detail::IOCache cache;
  concurrent::WorkerPool pool(2);
  auto list = detail::GetProcessList(hoststat::Roots(), cache, pool);
  if (!list) return state.SkipWithError(list.error().message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(*list));
  state.counters["processes"] = static_cast<double>(list->size());
}
BENCHMARK(BM_WriteProcessListJson)->Unit(benchmark::kMicrosecond);

// 1,000 children that sleep until the pipe closes; they end with the benchmark, or with it dying.
class SleepingChildren {
 public:
  explicit SleepingChildren(int count) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) < 0) {
        }
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  ~SleepingChildren() {
    ::close(write_end_);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
  int write_end_ = -1;
};

// The gathering alone, the route less its JSON and engine: on the calling thread alone (0), and
// with a pool as the State makes it (one thread per usable CPU).
void BM_GatherProcessList(benchmark::State& state) {
  detail::IOCache cache;
  concurrent::WorkerPool pool(static_cast<std::size_t>(state.range(0)));
  std::size_t records = 0;
  for (auto _ : state) {
    auto list = detail::GetProcessList(hoststat::Roots(), cache, pool);
    if (!list) return state.SkipWithError(list.error().message().c_str());
    records = list->size();
  }
  state.counters["processes"] = static_cast<double>(records);
}
BENCHMARK(BM_GatherProcessList)
    ->Arg(0)
    ->Arg(concurrent::usable_cpus())
    ->ArgName("pool_threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ProcessRoute(benchmark::State& state) {
  State shared(hoststat::Roots{});  // outlives the engine's handlers
  web::Engine engine;
  engine.get("/process", processes(shared));
  std::size_t records = 0;
  for (auto _ : state) {
    web::Request r;
    r.method = "GET";
    r.target = r.path = "/process";
    auto answer = engine.serve_for_test(std::move(r));
    if (answer.status != 200) state.SkipWithError("status not 200");
    records = 0;
    for (auto at = answer.body.find("\"pid\":"); at != std::string::npos; at = answer.body.find("\"pid\":", at + 1))
      ++records;
  }
  state.counters["processes"] = static_cast<double>(records);
}
BENCHMARK(BM_ProcessRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_ps(benchmark::State& state, std::string columns) {
  const exec::Command ps{.argv = {"ps", "-eo", std::move(columns)}, .capture = exec::Capture::kNothing};
  for (auto _ : state) {
    if (auto done = exec::run(ps); !done.status) {
      state.SkipWithError(done.status.error().message().c_str());
      break;
    }
  }
}

void BM_PsSameTable(benchmark::State& state) { run_ps(state, "pid,comm,pcpu,rss,stat,lstart,args"); }
BENCHMARK(BM_PsSameTable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The columns that the checks of the resident size compare with.
void BM_PsResidentSize(benchmark::State& state) { run_ps(state, "pid,comm,rss,stat,lstart"); }
BENCHMARK(BM_PsResidentSize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qarn::systeminfo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int extra = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--sleepers=")) extra = std::atoi(argv[i] + 11);
  }
  qarn::web::set_release_mode(true);  // no route lines among the figures
  // Before any thread exists, so that the children are plain copies.
  qarn::systeminfo::SleepingChildren sleepers(extra);
  benchmark::AddCustomContext("extra_sleeping_processes", std::to_string(sleepers.size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
