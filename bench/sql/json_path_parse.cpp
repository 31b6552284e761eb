// SQL/JSON path parsing by nesting depth: paths of d parentheses around a
// comparison and d nested arithmetic groups for d of 10, 20, 40, 80 and 120,
// d nested filters for d of 5 to 40 (the nesting bound is 128 levels); and
// the paths of the json_path workloads of the SQL driver. The parser's ordered choices re-read sub-rules, so
// without its memo the time would grow about 3^d; the figures show how it
// grows instead (per path, and per nesting level in the counter "ns/level").
//
// Evaluation of those workload paths over one row's JSONB document, split the
// way a row pays for it: checking the bytes and evaluating in place
// (`BM_EvalInPlace`), against decoding the document into a tree and
// evaluating over that (`BM_EvalDecoded`, the route before in-place reading
// and the one paths with `.keyvalue()` still take); parsing is not included
// (see `BM_ParseWorkloadPath`).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sql/eval/json_services.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_jsonb.hpp"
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

// A row of the SQL driver's json_path table.
std::string workload_row() {
  auto doc = sql::parse_json(
      R"({"name":"user-0000042","tags":["t3","t7","t12"],"x":12.25,"y":9,"ts":"2024-07-05 10:20:30","o":{"k":42}})");
  std::string bytes;
  if (!doc || !sql::json_to_jsonb(doc.value(), bytes)) std::abort();
  return bytes;
}

void BM_EvalInPlace(benchmark::State& state) {
  const std::string row = workload_row();
  const auto path = sql::parse_json_path(kWorkloadPaths[state.range(0)]).value();
  sql::PathRunOptions opts;
  opts.first_item = true;
  for (auto _ : state) {
    if (!sql::jsonb_readable_in_place(row)) std::abort();
    auto r = sql::json_path_has_items_in_place(path, row, opts);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kWorkloadPaths[state.range(0)]);
}
BENCHMARK(BM_EvalInPlace)->DenseRange(0, 5);

void BM_EvalDecoded(benchmark::State& state) {
  const std::string row = workload_row();
  const auto path = sql::parse_json_path(kWorkloadPaths[state.range(0)]).value();
  sql::PathRunOptions opts;
  opts.first_item = true;
  for (auto _ : state) {
    auto doc = sql::decode_jsonb(row);
    if (!doc) std::abort();
    auto r = sql::json_path_has_items(path, doc.value(), opts);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kWorkloadPaths[state.range(0)]);
}
BENCHMARK(BM_EvalDecoded)->DenseRange(0, 5);

// The whole SQL call a row pays for (outside a statement: no cancel token,
// zone from the clock fallback): argument checks, compiling the path,
// checking the bytes, evaluating, the result value.
void BM_SqlCall(benchmark::State& state) {
  const std::string row = workload_row();
  const bool first = state.range(0) == 1;
  const eval::Value args[] = {eval::Value::jsonb(row), eval::Value::text(kWorkloadPaths[state.range(0)])};
  const auto f = first ? eval::JsonPathFunction::QueryFirst : eval::JsonPathFunction::Exists;
  for (auto _ : state) {
    auto r = eval::eval_jsonb_path_function(f, args, nullptr);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kWorkloadPaths[state.range(0)]);
}
BENCHMARK(BM_SqlCall)->DenseRange(0, 5);
// A fixed number of calls, for counting instructions per call under
// callgrind (`--toggle-collect='viduvurar::eval::eval_jsonb_path_function*'`),
// which a busy machine does not disturb.
BENCHMARK(BM_SqlCall)->Name("BM_SqlCallCounted")->DenseRange(0, 5)->Iterations(2000);

void BM_CheckInPlace(benchmark::State& state) {
  const std::string row = workload_row();
  for (auto _ : state) benchmark::DoNotOptimize(sql::jsonb_readable_in_place(row));
}
BENCHMARK(BM_CheckInPlace);

BENCHMARK(BM_ParseNested<parentheses>)->Name("BM_ParseParentheses")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);
// Each filter opens three levels (the filter, its parenthesis, exists): 42 fit.
BENCHMARK(BM_ParseNested<filters>)->Name("BM_ParseFilters")->Arg(5)->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(BM_ParseNested<arithmetic>)->Name("BM_ParseArithmetic")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(120);

}  // namespace

BENCHMARK_MAIN();
