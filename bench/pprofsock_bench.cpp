// The profiling socket and the viewers' routes.
//   BM_CpuProfileEndAfterStop: an endless CPU profile is running; the time from the request of
//   its stop (what the engine does when the client leaves) to the profile in hand, with the
//   profiler free again.
//   BM_CpuProfileUnderAllocationChurn: a profile of `range` seconds (120) while three threads
//   take and give back 1 MiB blocks under ~150-deep call stacks that differ at every level: the
//   signal often lands inside the allocator, holding its lock. Counters: profile_s, when the
//   profile came back; profile_KiB, its size; blocks, how many blocks the churn took. A profile
//   that has not come back 20 s after it was due is a freeze: the watchdog says so on standard
//   error and ends the process with status 3 (a frozen process cannot be let go on). Minutes:
//     build/bench/pprofsock_bench --benchmark_filter=Churn --benchmark_repetitions=5
//   BM_ViewerRoutesAddAndRemove: one viewer's two routes added and taken back while the engine
//   holds `range` other viewers' routes.
#include <gperftools/profiler.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
      return pprofsock::detail::profile_cpu(std::numeric_limits<long long>::max(), client.get_token());
    });
    for (ProfilerState s{}; ProfilerGetCurrentState(&s), !s.enabled;) std::this_thread::yield();
    state.ResumeTiming();
    client.request_stop();
    if (!profile.get()) state.SkipWithError("the profile failed");
  }
}
BENCHMARK(BM_CpuProfileEndAfterStop)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

std::atomic<unsigned long> blocks_taken{0};

// Each level takes one of two functions at random, so that the stack differs at every level; the
// empty asm keeps every level a frame of its own. At the bottom, a block the size of those that
// tcmalloc takes from its page heap, under its one lock.
extern "C" __attribute__((noinline)) unsigned qarn_churn_left(unsigned depth, unsigned seed);
extern "C" __attribute__((noinline)) unsigned qarn_churn_right(unsigned depth, unsigned seed);
unsigned take_and_give_back(unsigned seed) {
  auto* block = static_cast<unsigned char*>(::operator new(1 << 20));
  block[seed & 0xfffff] = static_cast<unsigned char>(seed);
  benchmark::DoNotOptimize(block);
  ::operator delete(block);
  blocks_taken.fetch_add(1, std::memory_order_relaxed);
  return seed & 1;
}
extern "C" unsigned qarn_churn_left(unsigned depth, unsigned seed) {
  if (depth == 0) return take_and_give_back(seed);
  seed = seed * 1103515245u + 12345u;
  const unsigned below = (seed >> 16) & 1 ? qarn_churn_left(depth - 1, seed) : qarn_churn_right(depth - 1, seed);
  asm volatile("" ::: "memory");
  return below + 1;
}
extern "C" unsigned qarn_churn_right(unsigned depth, unsigned seed) {
  if (depth == 0) return take_and_give_back(seed);
  seed = seed * 22695477u + 1u;
  const unsigned below = (seed >> 16) & 1 ? qarn_churn_right(depth - 1, seed) : qarn_churn_left(depth - 1, seed);
  asm volatile("" ::: "memory");
  return below + 2;
}

// Ends the process when done() has not come by `deadline`. In a frozen process the allocator
// and the profiler's lock may be held for good, so it keeps SIGPROF blocked, and on firing
// neither allocates nor returns.
class FreezeWatchdog {
 public:
  FreezeWatchdog(std::chrono::steady_clock::time_point deadline, long long due_seconds) {
    std::snprintf(message_, sizeof message_,
                  "pprofsock_bench: FROZEN: a %lld s CPU profile has not come back 20 s after it was due\n",
                  due_seconds);
    thread_ = std::thread([this, deadline] {
      sigset_t prof;
      sigemptyset(&prof);
      sigaddset(&prof, SIGPROF);
      pthread_sigmask(SIG_BLOCK, &prof, nullptr);
      std::unique_lock lock(mutex_);
      if (changed_.wait_until(lock, deadline, [this] { return done_; })) return;
      (void)!::write(STDERR_FILENO, message_, std::char_traits<char>::length(message_));
      ::_exit(3);
    });
  }
  ~FreezeWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  FreezeWatchdog(const FreezeWatchdog&) = delete;
  FreezeWatchdog& operator=(const FreezeWatchdog&) = delete;

 private:
  char message_[160];
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

void BM_CpuProfileUnderAllocationChurn(benchmark::State& state) {
  const long long seconds = state.range(0);
  for (auto _ : state) {
    blocks_taken = 0;
    std::atomic<bool> stop{false};
    std::vector<std::jthread> churn;
    for (unsigned t = 0; t < 3; ++t)
      churn.emplace_back([&stop, t] {
        for (unsigned seed = t; !stop.load(std::memory_order_relaxed); seed += 3) qarn_churn_left(150, seed);
      });
    const auto start = std::chrono::steady_clock::now();
    std::optional<Result<std::string>> profile;
    {
      FreezeWatchdog watchdog(start + std::chrono::seconds(seconds + 20), seconds);
      profile = pprofsock::detail::profile_cpu(seconds, {});
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    stop = true;
    churn.clear();
    state.counters["profile_s"] = took.count();
    state.counters["blocks"] = static_cast<double>(blocks_taken.load());
    if (!*profile) {
      state.SkipWithError(profile->error().message().c_str());
      break;
    }
    state.counters["profile_KiB"] = static_cast<double>((*profile)->size()) / 1024;
  }
}
BENCHMARK(BM_CpuProfileUnderAllocationChurn)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
