// cidwatch: one scan pass over 10,000 processes, and GET "/" answering 10,000 pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cidwatch/cidwatch.hpp"
#include "cidwatch/detail/scan.hpp"
#include "libs/web/web.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace testsupport = qarn::testsupport;
using qarn::cidwatch::ContainerMap;

constexpr int kProcesses = 10'000;

std::string container_id(int i) {
  // 64 hex digits and the terminating zero.
  char id[65];
  // The product is unsigned and wraps at 32 bits; as the multiplier is odd, different indexes
  // still give different ids. The zero padding fills up to 64 digits.
  std::snprintf(id, sizeof id, "%064x", i * 2654435761u);
  return id;
}

// A host process table: every process in one of 200 containers, as a busy device would have.
class ProcessTable {
 public:
  // Writes one cgroup file per process id. Taking the id modulo 200 puts 50 processes in each
  // container.
  ProcessTable() {
    for (int pid = 1; pid <= kProcesses; ++pid) {
      fs::create_directory(root_ / std::to_string(pid));
      std::ofstream(root_ / std::to_string(pid) / "cgroup")
          << "0::/system.slice/docker-" << container_id(pid % 200) << ".scope\n";
    }
    // A name that is no number, as /proc has too, which a scan has to pass over.
    fs::create_directory_symlink("1", root_ / "self");
  }
  std::string root() const { return root_.string(); }

 private:
  // Must be declared before root_, which is initialised from it; the directory also has to last as
  // long as the table.
  testsupport::TempDir dir_{"cidwatch-bench"};
  const fs::path root_ = dir_.path();
};

ContainerMap pairs() {
  ContainerMap m;
  for (int pid = 1; pid <= kProcesses; ++pid) m.emplace(std::to_string(pid), container_id(pid % 200));
  return m;
}

void BM_ScanPass(benchmark::State& state) {
  ProcessTable table;
  // Kept across iterations, so every pass after the first meets the map left by the one before.
  qarn::cidwatch::ProcessMap processMap;
  qarn::concurrent::WorkerPool pool(qarn::concurrent::usable_cpus());  // as the scan task makes it
  for (auto _ : state) {
    if (!qarn::cidwatch::detail::scan_once(table.root(), processMap, pool)) state.SkipWithError("pass failed");
  }
  // Read after the timed loop, to show how many pairs the passes found.
  state.counters["pairs"] = static_cast<double>(processMap.snapshot()->size());
}
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The live process table, for scale: procfs builds each file as it is read.
void BM_ScanPassLiveProc(benchmark::State& state) {
  std::size_t processes = 0;
  qarn::concurrent::WorkerPool pool(qarn::concurrent::usable_cpus());
  for (auto _ : state) {
    // A fresh map for each pass, so none starts with earlier entries.
    qarn::cidwatch::ContainerMap m;
    benchmark::DoNotOptimize(qarn::cidwatch::detail::ReadAndStoreContainerIDs("/proc", m, pool));
  }
  // Counted once after the timing; processes come and go, so the number only approximates what
  // each pass saw.
  for (const auto& e : fs::directory_iterator("/proc"))
    processes += qarn::cidwatch::detail::isNumeric(e.path().filename().string());
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ScanPassLiveProc)->Unit(benchmark::kMillisecond);

void BM_GetRoot(benchmark::State& state) {
  qarn::web::set_release_mode(true);  // as on the device
  qarn::cidwatch::ProcessMap processMap;
  // Published once before the loop: the iterations time the answer, not the building of the map.
  processMap.publish(pairs());
  qarn::web::Engine engine;
  qarn::cidwatch::mount_routes(engine, processMap);
  qarn::web::Request request;
  request.method = "GET";
  request.target = request.path = "/";
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The request is handed to the engine directly; no port is opened, so no network time is
    // included.
    auto response = engine.serve_for_test(request);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetRoot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
