// The engine under load: a trivial JSON route, a route that sleeps (5 s, or ?ms=N), and the
// number of requests sleeping right now.  Usage: web_bench_server PORT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "libs/web/web.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  qarn::web::set_release_mode(true);
  qarn::web::raise_descriptor_limit();
  qarn::web::Engine engine;
  std::atomic<int> sleeping{0};
  engine.get("/json", [](qarn::web::Context& c) {
    c.json(200, std::map<std::string, std::string>{{"message", "hello, world"}});
  });
  engine.get("/sleep", [&](qarn::web::Context& c) {
    std::string ms = c.query("ms");
    ++sleeping;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms.empty() ? 5000 : std::atoi(ms.c_str())));
    --sleeping;
    c.json(200, std::map<std::string, std::string>{{"message", "hello, world"}});
  });
  engine.get("/sleeping", [&](qarn::web::Context& c) { c.json(200, sleeping.load()); });
  auto served = engine.run("127.0.0.1", std::atoi(argv[1]));
  std::fprintf(stderr, "%s\n", served.error().message().c_str());
  return 1;
}
