// qarn-lab from exec to serving its first request with the gateway up, and its resident
// memory once idle. Runs the real program on the fixed paths under /qarnapp, apart from the
// machine (as root), where they are the benchmark's own.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qarn::testsupport::Process;

// Launches the qarn-lab program afresh for each measurement, to see how soon its port accepts a
// TCP connection and how much memory it holds two seconds after that. Both benchmarks share one
// Setup, built on first use, whose certificates and gateway process stay up between launches. Each
// first asks why_not_apart and skips with its reason, so the fixed paths are not touched on the
// machine itself; main therefore calls run_apart_from_machine before anything else.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  // Reached when the status file cannot be opened or has no VmRSS line, as for a process that has
  // exited.
  return -1;
}

// The fixed paths, certificates and a running stand-in gateway for the whole run.
struct Setup {
  qarn::testsupport::FixedPaths fixed{{"/qarnapp/run/certs", "/qarnapp/run/sys/qarn-apis.socket",
                                       "/qarnapp/run/pprof/qarn-lab.sock"}};
  // Members are destroyed in reverse order, so the gateway goes before this directory, which holds
  // its certificate and key files.
  qarn::testsupport::TempDir tmp{"startup-bench"};
  qarn::testsupport::Certs certs;
  std::unique_ptr<Process> gateway;

  Setup() {
    auto c = qarn::testsupport::make_certs(tmp.path() / "certs");
    if (!c) throw std::runtime_error(c.error().message());
    certs = *c;
    qarn::testsupport::install_app_certs(certs, "/qarnapp/run/certs");
    auto g = Process::start({.argv = {QARN_STANDIN_GATEWAY, "--cert", certs.server_crt.string(), "--key",
                                      certs.server_key.string(), "--client-ca", certs.ca_crt.string()}});
    if (!g) throw std::runtime_error(g.error().message());
    gateway = std::make_unique<Process>(std::move(*g));
    qarn::testsupport::wait_until([&] { return gateway->out().find("serving on") != std::string::npos; });
  }

  Process start_lab(int port) {
    // Each launch gets the same database path, so whatever one process leaves there is what the
    // next one finds.
    auto p = Process::start({.argv = {"qarn-lab", "-port", std::to_string(port), "-dbpath", (tmp.path() / "lab.db").string()},
                             .program = QARN_LAB_BINARY,
                             .env = {"QARN_LAB_HOST=127.0.0.1", "QARNAPP_API_GATEWAY_ADDRESS", "TCMALLOC_SAMPLE_PARAMETER"}});
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_StartToServing(benchmark::State& state) {
  if (const auto& why = qarn::testsupport::why_not_apart(); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    const int port = qarn::testsupport::free_port();
    const auto start = std::chrono::steady_clock::now();
    Process lab = setup().start_lab(port);
    while (!qarn::testsupport::tcp_accepts(port)) {
      // Without this check a program that died while starting would keep the loop polling for
      // ever.
      if (lab.exit_status()) return state.SkipWithError(lab.err().c_str());
      std::this_thread::sleep_for(100us);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    lab.signal(SIGKILL);
    // Reaped before the next launch, so that two processes never share the database.
    lab.wait_exit();
  }
}
// One launch per repetition makes each of the 25 a sample of its own for the aggregates.
BENCHMARK(BM_StartToServing)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

void BM_IdleResidentMemory(benchmark::State& state) {
  if (const auto& why = qarn::testsupport::why_not_apart(); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    const int port = qarn::testsupport::free_port();
    Process lab = setup().start_lab(port);
    qarn::testsupport::wait_until([&] { return qarn::testsupport::tcp_accepts(port); });
    std::this_thread::sleep_for(2s);  // settle: the idle figure, not the start-up peak
    // VmRSS is in KiB, so 20480 is reported as 20 MiB.
    state.counters["rss_MiB"] = static_cast<double>(rss_kib(lab.pid())) / 1024.0;
    lab.signal(SIGKILL);
    lab.wait_exit();
  }
}
// The counter is the result here; the time shown includes the two-second sleep.
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qarn::testsupport::run_apart_from_machine();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows; anything left ends the run before a process is
  // started.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
