// SQL/JSON path parsing by nesting depth: paths of d parentheses around a
// comparison and d nested arithmetic groups for d of 10, 20, 40, 80 and 120,
// d nested filters for d of 5 to 40 (the nesting bound is 128 levels); and
// the paths of the json_path workloads of the SQL driver. The parser's ordered choices re-read sub-rules, so
// without its memo the time would grow about 3^d; the figures show how it
// grows instead (per path, and per nesting level in the counter "ns/level").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sql/json/path_parser.hpp"

namespace {

using namespace viduvurar;

std::string parentheses(int d) { return std::string(static_cast<std::size_t>(d), '(') + "$.a == 1" + std::string(static_cast<std::size_t>(d), ')'); }

std::string filters(int d) {
  std::string s = "$";
  for (int i = 0; i < d; ++i) s += " ? (exists(@.a";
  for (int i = 0; i < d; ++i) s += "))";
  return s;
}

std::string arithmetic(int d) {
  std::string s;
  for (int i = 0; i < d; ++i) s += "(1 + ";
  s += "$.x";
  for (int i = 0; i < d; ++i) s += ") * 2";
  return s;
}

template <std::string (*Make)(int)>
void BM_ParseNested(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const std::string text = Make(depth);
  for (auto _ : state) {
    auto r = sql::parse_json_path(text);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.counters["ns/level"] =
      benchmark::Counter(static_cast<double>(depth), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The paths of the json_path workloads of bench/sql/run.py: what compiling
// costs each row there.
const char* const kWorkloadPaths[] = {
    "$.tags[*] ? (@ == \"t7\")",
    "$.o.k",
    "$ ? (@.x * @.y > 100.5)",
    "$.ts.datetime(\"YYYY-MM-DD HH24:MI:SS\") ? (@ > \"2024-06-01 00:00:00\".datetime(\"YYYY-MM-DD HH24:MI:SS\"))",
    "$.name ? (@ like_regex \"^user-00[0-4]\")",
    "$",
};

void BM_ParseWorkloadPath(benchmark::State& state) {
  const std::string text = kWorkloadPaths[state.range(0)];
  for (auto _ : state) {
    auto r = sql::parse_json_path(text);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_ParseWorkloadPath)->DenseRange(0, 5);

BENCHMARK(BM_ParseNested<parentheses>)->Name("BM_ParseParentheses")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);
// Each filter opens three levels (the filter, its parenthesis, exists): 42 fit.
BENCHMARK(BM_ParseNested<filters>)->Name("BM_ParseFilters")->Arg(5)->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_ParseNested<arithmetic>)->Name("BM_ParseArithmetic")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);

}  // namespace

BENCHMARK_MAIN();
