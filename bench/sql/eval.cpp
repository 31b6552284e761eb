// The expression evaluator per row: eval_expr on a translated 10-node filter
// expression, (a + 1) * 2 > b AND NOT c, over rows of an INTEGER, an INTEGER
// and a BOOLEAN column, and a 10-value IN list and a LIKE beside it. Reports
// ns per row and the heap allocations per row (none expected).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sql/eval/evaluator.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both halves of the pair are replaced here, so every pointer freed came from
// the malloc above; GCC 12 does not see that once `new` is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace viduvurar;
using sql::Value;

sql::Expr translate(std::string_view expr) {
  auto r = sql::parse_script(std::string("SELECT ") + std::string(expr) + " FROM t", false);
  if (!r.ok()) std::abort();
  const auto* q = (*r)[0].as<sql::SelectQuery>();
  return **q->body.as<sql::SelectStmt>()->columns[0].expr;
}

void run(benchmark::State& state, std::string_view text) {
  const sql::Expr expr = translate(text);
  eval::ColumnScope scope;
  scope.add_column("a", sql::Collation::Binary);
  scope.add_column("b", sql::Collation::Binary);
  scope.add_column("c", sql::Collation::Binary);
  scope.add_column("s", sql::Collation::Binary);
  constexpr int kRows = 1024;
  std::mt19937_64 rng(7);
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({Value::integer(static_cast<std::int64_t>(rng() % 1000)),
                    Value::integer(static_cast<std::int64_t>(rng() % 2000)), Value::boolean(rng() & 1),
                    Value::text("row text " + std::to_string(rng() % 100))});
  eval::RowContext row;
  row.scope = &scope;
  std::int64_t hits = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const auto& r : rows) {
      row.row = r;
      auto v = eval::eval_expr(expr, eval::EvalContext{row, nullptr});
      hits += v.ok() && v->is(sql::ValueTag::Boolean) && v->as_bool();
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_row"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kRows);
}

void BM_EvalTenNodeFilter(benchmark::State& state) { run(state, "(a + 1) * 2 > b AND NOT c"); }
void BM_EvalInListOfTen(benchmark::State& state) { run(state, "a IN (1, 5, 9, 13, 17, 21, 25, 29, 33, 37)"); }
void BM_EvalBetween(benchmark::State& state) { run(state, "a BETWEEN 100 AND 500"); }
void BM_EvalCase(benchmark::State& state) {
  run(state, "CASE WHEN a < 10 THEN 1 WHEN a < 100 THEN 2 ELSE 3 END = 2");
}
void BM_EvalLikeContains(benchmark::State& state) { run(state, "s LIKE '%x 4%'"); }

BENCHMARK(BM_EvalTenNodeFilter);
BENCHMARK(BM_EvalInListOfTen);
BENCHMARK(BM_EvalBetween);
BENCHMARK(BM_EvalCase);
BENCHMARK(BM_EvalLikeContains);

}  // namespace

BENCHMARK_MAIN();
