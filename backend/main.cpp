// qarn-lab: the diagnostics HTTP service of the box.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/api/api.hpp"
#include "backend/pprofsock/pprofsock.hpp"
#include "libs/concurrent/concurrent.hpp"
#include "libs/flags/flags.hpp"
#include "libs/log/log.hpp"
#include "libs/web/web.hpp"
#include "sdk/sdk.hpp"
#include "tolqutils/tolqutils.hpp"

namespace qarn {
namespace {

constexpr std::string_view kCommit = QARN_COMMIT;  // the build stamp; empty in development builds
constexpr std::string_view kPprofDir = "/qarnapp/run/pprof/";

// The last element of a path, as the program's own name in its socket path.
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Serves the program's own profiling endpoints until the listener fails or stop is requested.
// The platform's profiling page finds them by this path rule.
void ListenPProfOnUnix(const std::string& program, pprofsock::Options options, std::stop_token stop) {
  const std::string path = std::string(kPprofDir) + base_name(program) + ".sock";
  ::unlink(path.c_str());                // a previous run's socket
  (void)tolqutils::EnsureBaseDir(path);  // a failure shows in the listen error
  web::Engine engine;
  // Its routes and address are not the lab's API, and this may run before release mode is set.
  engine.silence_debug_lines();
  engine.set_limits({.event_loops = 1});  // a debug socket: one loop, not one per core
  pprofsock::mount(engine, std::move(options));
  if (auto listening = engine.listen_unix(path); !listening) {
    std::printf("can't listen on %s err:%s\n", path.c_str(), listening.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  std::stop_callback end_on_stop(stop, [&engine] { engine.stop(); });
  (void)engine.serve();
}

}  // namespace
}  // namespace qarn

int main(int argc, char** argv) {
  using namespace qarn;
  // Every definition file is in the registry before anything else runs.
  sdk::register_definitions();
  web::raise_descriptor_limit();
  pprofsock::enable_heap_sampling();
  const std::string program = argc > 0 ? argv[0] : "";

  flags::Set options(program);
  int& port = options.integer("port", 53441, "http server");
  std::string& dbpath = options.text("dbpath", "/qarnapp/var/razuzideve.db", "db path");
  options.parse_or_exit(argc, argv);
  const auto settings = api::Settings::from_environment();

  log::configure();
  pprofsock::Options pprof{.command_line = std::vector<std::string>(argv, argv + argc)};
  // The program's own background tasks. Never stopped: the process ends with _Exit below.
  concurrent::TaskGroup background;
  if (!background.go([program, pprof = std::move(pprof)](std::stop_token stop) mutable {
        ListenPProfOnUnix(program, std::move(pprof), std::move(stop));
      }))
    log::error("profiling socket: no thread to serve it");

  if (!kCommit.empty()) {
    web::set_release_mode(true);
    log::info(log::joined("release version: ", kCommit));
  }
  log::info(fmt::format("listen {}", port));

  int status = 0;
  // The lab lives in RunServer's frame: once it returns, the lab has gone, its parts in order.
  if (auto served = api::RunServer(port, dbpath, settings); !served) {
    log::error(log::run_together("api server: ", served.error()));
    status = 1;  // a failed set-up or server is a failure, not a normal end
  }
  // The profiling socket's task is not awaited, nor is anything else torn down: the process
  // just ends.
  std::fflush(nullptr);
  std::_Exit(status);
}
