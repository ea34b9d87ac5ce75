// json::parse against boost::json::parse on two inputs: a recorded 2.5 KB Docker statistics line,
// and a 46-byte request body holding a number written otherwise than the writer writes it
// ("1.50"). The two should cost the same: json::parse adds only its empty-body check.
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "libs/json/json.hpp"

namespace {

const std::string& stats_line() {
  static const std::string kLine = [] {
    std::ifstream in(std::string(QARN_DOCKER_TESTDATA) + "/docker_stats.jsonl");
    std::string first;
    std::getline(in, first);
    return first;
  }();
  return kLine;
}

const std::string& small_body() {
  static const std::string kBody = R"({"percentage": 1.50, "speedType": "automatic"})";
  return kBody;
}

void ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = qarn::json::parse(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void library(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void json_parse_stats_line(benchmark::State& state) { ours(state, stats_line()); }
void boost_parse_stats_line(benchmark::State& state) { library(state, stats_line()); }
void json_parse_small_body(benchmark::State& state) { ours(state, small_body()); }
void boost_parse_small_body(benchmark::State& state) { library(state, small_body()); }
BENCHMARK(json_parse_stats_line);
BENCHMARK(boost_parse_stats_line);
BENCHMARK(json_parse_small_body);
BENCHMARK(boost_parse_small_body);

}  // namespace

BENCHMARK_MAIN();
