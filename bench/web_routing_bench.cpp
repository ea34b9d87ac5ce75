// Routing one request through middleware to its handler with serve_for_test, in a table of 65
// routes (static, with a parameter, a catch-all): on one thread, and on eight at once, which all
// read the same route-table snapshot.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "libs/web/web.hpp"

namespace {

using qarn::web::Context;

qarn::web::Engine& engine() {
  static std::unique_ptr<qarn::web::Engine> made = [] {
    qarn::web::set_release_mode(true);
    auto e = std::make_unique<qarn::web::Engine>();
    e->use([](Context&, const qarn::web::Next& next) { next(); });
    for (int i = 0; i < 32; ++i) {
      e->get("/static/" + std::to_string(i), [](Context& c) { c.status(204); });
      e->get("/items/" + std::to_string(i) + "/:id", [](Context& c) { c.text(200, c.param("id")); });
    }
    e->get("/files/*path", [](Context& c) { c.text(200, c.param("path")); });
    return e;
  }();
  return *made;
}

void BM_RouteWithParameter(benchmark::State& state) {
  qarn::web::Engine& e = engine();
  qarn::web::Request request;
  request.method = "GET";
  request.target = request.path = "/items/17/abc";
  for (auto _ : state) benchmark::DoNotOptimize(e.serve_for_test(request));
}
BENCHMARK(BM_RouteWithParameter)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
