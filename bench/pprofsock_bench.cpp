// The profiling socket and the viewers' routes.
//   BM_CpuProfileEndAfterStop: an endless CPU profile is running; the time from the request of
//   its stop (what the engine does when the client leaves) to the profile in hand, with the
//   profiler free again.
//   BM_ViewerRoutesAddAndRemove: one viewer's two routes added and taken back while the engine
//   holds `range` other viewers' routes.
#include <gperftools/profiler.h>

#include <future>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "backend/pprofsock/detail/cpu_profile.hpp"
#include "libs/web/web.hpp"

namespace qarn {
namespace {

void BM_CpuProfileEndAfterStop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::stop_source client;
    auto profile = std::async(std::launch::async, [&] {
      return pprofsock::detail::profile_cpu(std::numeric_limits<long long>::max(), "/tmp", client.get_token());
    });
    for (ProfilerState s{}; ProfilerGetCurrentState(&s), !s.enabled;) std::this_thread::yield();
    state.ResumeTiming();
    client.request_stop();
    if (!profile.get()) state.SkipWithError("the profile failed");
  }
}
BENCHMARK(BM_CpuProfileEndAfterStop)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

void BM_ViewerRoutesAddAndRemove(benchmark::State& state) {
  web::set_release_mode(true);
  web::Engine engine;
  engine.silence_debug_lines();
  auto handler = [](web::Context& c) { c.status(200); };
  for (int i = 0; i < state.range(0); ++i) {
    engine.get("/viewer-" + std::to_string(i), handler);
    engine.get("/viewer-" + std::to_string(i) + "/*p", handler);
  }
  for (auto _ : state) {
    engine.get("/the-viewer", handler);
    engine.get("/the-viewer/*p", handler);
    engine.remove("GET", "/the-viewer");
    engine.remove("GET", "/the-viewer/*p");
  }
}
BENCHMARK(BM_ViewerRoutesAddAndRemove)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qarn

BENCHMARK_MAIN();
