// Large inputs: a token tripped part-way through grouping, aggregate
// computation or window evaluation ends the block with the interrupted
// error and no result; equal window keys keep input order with and without
// a token.
#include <gtest/gtest.h>

#include "select_test_util.hpp"
#include "sql/exec/aggregate/execute_aggregate.hpp"
#include "sql/exec/window/eval_window.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

constexpr std::size_t kRows = 100000;


// Rows (i % groups, i).
Table numbered(std::size_t groups) {
  Table t{{column("k"), column("i")}, {}};
  t.rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    t.rows.push_back({I(static_cast<std::int64_t>(i % groups)), I(static_cast<std::int64_t>(i))});
  return t;
}

sql::Expr call(const char* name, sql::Expr arg) {
  sql::ex::Function f;
  f.name = name;
  f.args.push_back(std::move(arg));
  return sql::Expr{std::move(f)};
}

// SELECT k, SUM(i) ... GROUP BY k, through input slots so reads can trip.
sql::SelectStmt grouped_sum() {
  sql::SelectStmt stmt;
  stmt.columns.push_back(sql::SelectItem::of(col(0), "k"));
  stmt.columns.push_back(sql::SelectItem::of(call("SUM", col(1)), "s"));
  stmt.group_by.push_back(col(0));
  return stmt;
}

TEST(GroupCancel, TrippedWhileGroupingOrAggregating) {
  const Table t = numbered(kRows);  // one group per row
  const sql::SelectStmt stmt = grouped_sum();
  {
    BlockInput input{t.columns, &stmt, 2};
    const auto r = execute_aggregate(t.rows, input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->rows.size(), kRows);
    EXPECT_EQ(test::render_value(r->rows[kRows - 1][1]), std::to_string(kRows - 1));
  }
  // Reads: kRows keys while grouping, then two per group (item k, SUM's argument).
  for (const std::size_t trip_at : {kRows / 2, kRows + kRows / 2, 2 * kRows + 7}) {
    SCOPED_TRACE(trip_at);
    CancelToken token;
    TripAfter trip(token, trip_at);
    BlockInput input{t.columns, &stmt, 2, &token, nullptr, &trip};
    const auto r = execute_aggregate(t.rows, input);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
  }
}

TEST(GroupCancel, TrippedDuringWindowEvaluation) {
  const Table t = numbered(3);
  sql::SelectStmt stmt;
  sql::ex::WindowFunction w;
  w.name = "SUM";
  w.args.push_back(col(1));
  sql::OrderByItem key;
  key.expr = col(0);
  w.spec->order_by.push_back(std::move(key));
  stmt.columns.push_back(sql::SelectItem::of(sql::Expr{std::move(w)}, "s"));
  const auto rerun = [](std::vector<InputRow>, const sql::SelectStmt&, std::size_t) -> Result<Projection, SqlError> {
    ADD_FAILURE() << "no second run after cancellation";
    return Projection{};
  };
  // Reads: kRows arguments, then kRows sort keys.
  for (const std::size_t trip_at : {kRows / 2, kRows + kRows / 2}) {
    SCOPED_TRACE(trip_at);
    CancelToken token;
    TripAfter trip(token, trip_at);
    BlockInput input{t.columns, &stmt, 2, &token, nullptr, &trip};
    const auto r = eval_window_functions(t.rows, input, rerun);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
  }
}

TEST(GroupCancel, EqualWindowKeysKeepInputOrderWithAndWithoutToken) {
  const Table t = numbered(3);
  const sql::SelectStmt stmt = select_of("SELECT ROW_NUMBER() OVER (ORDER BY k) AS n FROM t");
  CancelToken untripped;
  std::vector<std::vector<std::int64_t>> results;
  for (const CancelToken* token : {static_cast<const CancelToken*>(nullptr), static_cast<const CancelToken*>(&untripped)}) {
    BlockInput input{t.columns, &stmt, 2, token};
    const auto rerun = [&](std::vector<InputRow> rows, const sql::SelectStmt& next, std::size_t) {
      return project_rows(t.columns, next.columns, rows, eval::kNoParameters, token);
    };
    auto r = eval_window_functions(t.rows, input, rerun);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::int64_t> numbers;
    for (const InputRow& row : r->rows) numbers.push_back(row[0].i64_unchecked());
    results.push_back(std::move(numbers));
  }
  EXPECT_EQ(results[0], results[1]);
  // Row i has key i % 3: before it come all rows of smaller keys, then the
  // rows of its own key that precede it.
  const std::size_t per_key = kRows / 3;
  for (std::size_t i = 0; i < kRows; i += 997) {
    const std::size_t k = i % 3;
    const std::size_t before = k * per_key + std::min<std::size_t>(k, kRows % 3);
    EXPECT_EQ(results[0][i], static_cast<std::int64_t>(before + i / 3 + 1)) << i;
  }
}

}  // namespace
}  // namespace viduvurar::exec
