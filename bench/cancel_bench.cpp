// How soon a handler waiting on its cancellation ends after its client closes the connection:
// from the client's close() to the handler's wake-up, over TCP and a unix socket. Also the cost
// of one quick keep-alive request (which arms nothing the loop would have to undo when it
// returns before a hand-off).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "libs/web/web.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The handler's side: when it started waiting and when its stop came.
struct Parked {
  std::mutex mutex;
  std::condition_variable_any cv;
  int entered = 0;
  int ended = 0;
  Clock::time_point woke;
};

class Server {
 public:
  explicit Server(bool over_unix) {
    qarn::web::set_release_mode(true);
    engine_.get("/park", [this](qarn::web::Context& c) {
      std::stop_token stop = c.cancellation();
      std::unique_lock lock(parked_.mutex);
      ++parked_.entered;
      parked_.cv.notify_all();
      parked_.cv.wait_for(lock, stop, 30s, [] { return false; });
      parked_.woke = Clock::now();
      ++parked_.ended;
      parked_.cv.notify_all();
      c.text(200, "gone");
    });
    engine_.get("/quick", [](qarn::web::Context& c) { c.text(200, "quick"); });
    if (over_unix) {
      dir_.emplace("cancel-bench");
      path_ = (dir_->path() / "engine.sock").string();
      (void)engine_.listen_unix(path_);
    } else {
      port_ = engine_.listen("127.0.0.1", 0).value_or(0);
    }
    thread_ = std::thread([this] { (void)engine_.serve(); });
  }
  ~Server() {
    engine_.stop();
    thread_.join();
  }
  qarn::testsupport::Client client() const {
    return path_.empty() ? qarn::testsupport::Client(port_) : qarn::testsupport::Client(path_);
  }
  Parked& parked() { return parked_; }

 private:
  qarn::web::Engine engine_;
  Parked parked_;
  std::optional<qarn::testsupport::TempDir> dir_;  // over a unix socket
  std::string path_;
  int port_ = 0;
  std::thread thread_;
};

void BM_HandlerEndsAfterClientCloses(benchmark::State& state) {
  Server server(state.range(0) == 1);
  Parked& p = server.parked();
  for (auto _ : state) {
    auto client = server.client();
    int n;
    {
      std::unique_lock lock(p.mutex);
      n = p.entered + 1;
    }
    client.send_raw("GET /park HTTP/1.1\r\nHost: b\r\n\r\n");
    {
      std::unique_lock lock(p.mutex);
      p.cv.wait(lock, [&] { return p.entered >= n; });
    }
    // Past the hand-off, so that the wait for the client is in place as in a long call.
    std::this_thread::sleep_for(5ms);
    auto closed = Clock::now();
    client.close();
    std::unique_lock lock(p.mutex);
    p.cv.wait(lock, [&] { return p.ended >= n; });
    state.SetIterationTime(std::chrono::duration<double>(p.woke - closed).count());
  }
}
BENCHMARK(BM_HandlerEndsAfterClientCloses)->ArgName("unix")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_QuickKeepAliveRequest(benchmark::State& state) {
  Server server(false);
  auto client = server.client();
  for (auto _ : state) benchmark::DoNotOptimize(client.request("GET", "/quick"));
}
BENCHMARK(BM_QuickKeepAliveRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
