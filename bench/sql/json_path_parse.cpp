// SQL/JSON path parsing by nesting depth: paths of d parentheses around a
// comparison, d nested filters, and d nested arithmetic groups, for d of
// 10, 20, 40, 80 and 120. The parser's ordered choices re-read sub-rules, so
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

BENCHMARK(BM_ParseNested<parentheses>)->Name("BM_ParseParentheses")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);
BENCHMARK(BM_ParseNested<filters>)->Name("BM_ParseFilters")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);
BENCHMARK(BM_ParseNested<arithmetic>)->Name("BM_ParseArithmetic")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);

}  // namespace

BENCHMARK_MAIN();
