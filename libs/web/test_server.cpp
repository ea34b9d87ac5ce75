// A server in a process of its own, for tests that change its process limits: serves GET "/"
// on a free loopback port and prints the port on standard output.
#include <cstdio>
#include <string_view>

#include "libs/web/web.hpp"

int main(int argc, char** argv) {
  using namespace qarn::web;
  set_release_mode(true);
  Engine engine;
  // "patient": clients may stay silent for an hour, so only shedding frees their descriptors.
  if (argc > 1 && std::string_view(argv[1]) == "patient") {
    Limits limits;
    limits.header_timeout = limits.keep_alive_timeout = std::chrono::hours(1);
    engine.set_limits(limits);
  }
  engine.get("/", [](Context& c) { c.text(200, "ok"); });
  auto port = engine.listen("127.0.0.1", 0);
  if (!port) return 1;
  std::printf("%d\n", *port);
  std::fflush(stdout);
  auto served = engine.serve();
  return served ? 0 : 1;
}
