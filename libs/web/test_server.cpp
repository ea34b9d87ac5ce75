// A server in a process of its own, for tests that change its process limits: serves GET "/"
// on a free loopback port and prints the port on standard output.
//   web_test_server patient   clients may stay silent for an hour, so only shedding frees
//                             their descriptors
//   web_test_server threads   runs as nobody on two event loops with room for two threads more
//                             than it starts with; GET /block waits for SIGUSR1
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <thread>

#include "libs/web/web.hpp"

namespace {

std::atomic<bool> unblocked{false};

rlim_t own_threads() {
  return static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qarn::web;
  set_release_mode(true);
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "threads") {
    // A process limit binds only those without the privilege to exceed it.
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      std::perror("drop privileges");
      return 1;
    }
    ::signal(SIGUSR1, [](int) { unblocked = true; });
  }
  Engine engine;
  Limits limits;
  if (mode == "patient") limits.header_timeout = limits.keep_alive_timeout = std::chrono::hours(1);
  if (mode == "threads") limits.event_loops = 2;
  engine.set_limits(limits);
  engine.get("/", [](Context& c) { c.text(200, "ok"); });
  engine.get("/block", [](Context& c) {
    while (!unblocked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.text(200, "unblocked");
  });
  auto port = engine.listen("127.0.0.1", 0);
  if (!port) return 1;
  if (mode == "threads") {
    rlimit limit{own_threads() + 2, own_threads() + 2};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
      std::perror("setrlimit");
      return 1;
    }
  }
  std::printf("%d\n", *port);
  std::fflush(stdout);
  auto served = engine.serve();
  return served ? 0 : 1;
}
