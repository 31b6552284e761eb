// Outer-reference binding and the per-row correlated filter over hand-built
// rows, with a runner that answers from a small table and counts its runs.
#include <gtest/gtest.h>

#include "../select_test_util.hpp"
#include "common/cancel_token.hpp"
#include "sql/exec/select/correlated_filter.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {
namespace {

using test::column;
using test::I;
using test::N;
using test::select_of;
using test::T;

// Checks correlated subqueries in two stages. The binding tests call bind_outer_references on a
// WHERE clause with one outer row and use seen_in to list which column references stayed and which
// became values. The filter tests hand whole row sets to run_correlated_filter, which passes each
// bound subquery block to CountingRunner; the runner's count then shows how often a subquery was
// really executed. The statement passed to where_of must have a WHERE clause, as the optional is
// dereferenced unchecked.
const sql::Expr& where_of(const sql::SelectStmt& s) { return **s.where_clause; }

// "q.c" of every column reference left in the tree, and the bound values.
struct Seen {
  std::vector<std::string> refs;
  std::vector<std::pair<std::string, sql::Collation>> bound;
};
// Entries appear in the order of the walk, which the expected lists rely on. The walk also enters
// subqueries, where the references of interest are; unqualified column names are not collected.
Seen seen_in(const sql::Expr& e) {
  Seen out;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (const auto* q = x.as<sql::ex::QualifiedColumn>()) out.refs.push_back(q->table + "." + q->column);
    if (const auto* b = x.as<sql::ex::BoundColumn>()) out.bound.emplace_back(test::render_value(b->value), b->collation);
  });
  return out;
}

TEST(CorrelatedBinding, QualifiersResolveInnerFirstAndBindOuterValues) {
  const std::vector<sql::ColumnDef> cols{column("id"), column("k", sql::Collation::NoCase)};
  OuterLayout outer;
  outer.columns = cols;
  outer.qualifiers = {"o"};
  // Values pair with cols by position, so o.id binds to 7 and o.k to 'A'.
  const std::vector<Value> row{I(7), T("A")};
  struct Case {
    const char* sql;
    std::vector<std::string> refs_left;
    std::vector<std::string> bound;
  };
  const Case cases[] = {
      {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND o.id > 0)", {"t.k"}, {"'A'", "7"}},
      // The subquery's own o shadows the outer row.
      {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM o WHERE o.k = 1)", {"o.k"}, {}},
      // An alias hides the table's own name, so o is the outer row again.
      {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM o AS u WHERE u.k = o.k)", {"u.k"}, {"'A'"}},
      // A nested subquery reads the outermost row.
      {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM w WHERE w.id = O.ID))", {"w.id"}, {"7"}},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt s = select_of(c.sql);
    // Only references that no inner source claims are replaced. In the first case t.k stays, while
    // o.k and o.id become 'A' and 7; in the last, O.ID reaches the outer row through two levels of
    // EXISTS and matches without regard to case.
    auto bound = bind_outer_references(where_of(s), outer, row);
    ASSERT_TRUE(bound.ok()) << c.sql;
    const Seen got = seen_in(*bound);
    EXPECT_EQ(got.refs, c.refs_left) << c.sql;
    std::vector<std::string> values;
    for (const auto& [v, collation] : got.bound) values.push_back(v);
    EXPECT_EQ(values, c.bound) << c.sql;
    for (const auto& [v, collation] : got.bound) {
      if (v == "'A'") {
        // The bound value has to carry the collation of the column it replaces; as a plain value
        // it would no longer bring NOCASE into the comparison with the inner column.
        EXPECT_EQ(collation, sql::Collation::NoCase) << c.sql;
      }
    }
  }
  // The qualifier o belongs to the outer row, so a column it lacks is an error instead of a
  // reference left in the tree for the inner query.
  const sql::SelectStmt missing = select_of("SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.nosuch)");
  auto err = bind_outer_references(where_of(missing), outer, row);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "column 'o.nosuch' not found");
}

TEST(CorrelatedBinding, JoinedLayoutsAnswerByQualifiedName) {
  // After a join the qualifier is part of the column name and outer.qualifiers stays empty, so t.k
  // is found by its whole name and binds to 5.
  const std::vector<sql::ColumnDef> cols{column("o.id"), column("t.k")};
  OuterLayout outer;
  outer.columns = cols;
  const std::vector<Value> row{I(1), I(5)};
  const sql::SelectStmt s = select_of("SELECT 1 FROM o JOIN t ON true WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND u.id = o.id)");
  auto bound = bind_outer_references(where_of(s), outer, row);
  ASSERT_TRUE(bound.ok());
  const Seen got = seen_in(*bound);
  EXPECT_EQ(got.refs, (std::vector<std::string>{"u.k", "u.id"}));
  EXPECT_EQ(got.bound.size(), 2u);
}

// Answers every block with the rows of u(k) = 1, 3, 3 whose k equals the
// bound value of the block's WHERE `u.k = <value>`, counting runs; trips
// `trip` on run `trip_at`.
class CountingRunner final : public SubqueryRunner {
 public:
  int runs = 0;
  CancelToken* trip = nullptr;
  // Runs are counted from 1, so -1 never trips the token.
  int trip_at = -1;
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override {
    // The run that trips the token still returns its normal answer, so stopping is left to the
    // filter, which has to look at the token itself.
    if (++runs == trip_at && trip) trip->cancel();
    SourceLayout out;
    out.columns = {column("k")};
    const auto& where = **block.where_clause;
    const auto* eq = where.as<sql::ex::BinaryOp>();
    const auto* b = eq ? eq->right->as<sql::ex::BoundColumn>() : nullptr;
    // A block whose right operand is not a bound value fails here, which exposes an outer
    // reference that was not replaced before the run.
    if (!b) return Err{sql::SqlError::unsupported("test runner: unexpected block")};
    for (std::int64_t k : {1, 3, 3})
      if (b->value.tag() == sql::ValueTag::Integer && b->value.i64_unchecked() == k) out.rows.push_back({I(k)});
    return std::optional<SourceLayout>(std::move(out));
  }
};

TEST(CorrelatedFilter, EvaluatesEachSlotPerRowAndKeepsTheOrder) {
  const std::vector<sql::ColumnDef> cols{column("id"), column("k")};
  OuterLayout outer;
  outer.columns = cols;
  outer.qualifiers = {"o"};
  std::vector<plan::Row> rows{{I(1), I(3)}, {I(2), I(2)}, {I(3), I(1)}, {I(4), N()}};
  const sql::SelectStmt s = select_of(
      "SELECT id, EXISTS (SELECT k FROM u WHERE u.k = o.k) AS e FROM o "
      "WHERE o.k IN (SELECT k FROM u WHERE u.k = o.k) OR id = 4");
  CountingRunner runner;
  // With k = 3 and k = 1 the IN list holds the value, so ids 1 and 3 pass. k = 2 gets no rows and
  // id 2 is dropped. The NULL k gets no rows either, but id = 4 keeps that row through the OR.
  auto r = run_correlated_filter(s, std::move(rows), outer, runner, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->names, (std::vector<std::string>{"id", "e"}));
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(test::render_value(r->rows[0][0]), "1");
  EXPECT_EQ(test::render_value(r->rows[1][0]), "3");
  EXPECT_EQ(test::render_value(r->rows[2][0]), "4");
  // EXISTS over an empty result is false, not NULL, even when the captured value is NULL.
  EXPECT_EQ(test::render_value(r->rows[2][1]), "Boolean(false)");
  // The WHERE's slot ran for every row, the select list's only for the
  // three rows the WHERE keeps.
  EXPECT_EQ(runner.runs, 7);
}

TEST(CorrelatedFilter, RowsWithEqualCapturedValuesShareOneRun) {
  const std::vector<sql::ColumnDef> cols{column("id"), column("k")};
  OuterLayout outer;
  outer.columns = cols;
  outer.qualifiers = {"o"};
  // 3, 1, 3 run for 3 and 1 only; REAL 3.0 is not INTEGER 3; NULL matches NULL.
  std::vector<plan::Row> rows{{I(1), I(3)}, {I(2), I(1)}, {I(3), I(3)},
                              {I(4), Value::real(3.0)}, {I(5), N()}, {I(6), N()}};
  const sql::SelectStmt s = select_of("SELECT id FROM o WHERE EXISTS (SELECT k FROM u WHERE u.k = o.k)");
  CountingRunner runner;
  // The captured value is k alone; the differing ids do not prevent sharing. Six rows give four
  // distinct values, INTEGER 3, INTEGER 1, REAL 3.0 and NULL. The runner returns rows only for the
  // two integers, so ids 1, 2 and 3 remain, id 3 from the shared answer.
  auto r = run_correlated_filter(s, std::move(rows), outer, runner, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(test::render_value(r->rows[0][0]), "1");
  EXPECT_EQ(test::render_value(r->rows[1][0]), "2");
  EXPECT_EQ(test::render_value(r->rows[2][0]), "3");
  EXPECT_EQ(runner.runs, 4);
}

TEST(CorrelatedFilter, ATrippedTokenStopsWithin256Rows) {
  const std::vector<sql::ColumnDef> cols{column("id"), column("k")};
  OuterLayout outer;
  outer.columns = cols;
  outer.qualifiers = {"o"};
  std::vector<plan::Row> rows;
  // Each k is different, so no run can be shared and the run count follows the number of rows
  // processed.
  for (std::int64_t i = 0; i < 100000; ++i) rows.push_back({I(i), I(i)});
  const sql::SelectStmt s = select_of("SELECT id FROM o WHERE EXISTS (SELECT k FROM u WHERE u.k = o.k)");
  CancelToken token;
  CountingRunner runner;
  runner.trip = &token;
  // The token trips in the middle of the work, so a single check before the first row would not be
  // enough to pass.
  runner.trip_at = 1000;
  auto r = run_correlated_filter(s, std::move(rows), outer, runner, &token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
  // At most 256 further runs may follow run 1000, so the count stays at or below 1256 of the
  // 100000 a full pass would need.
  EXPECT_LE(runner.runs, 1000 + 256);
}

}  // namespace
}  // namespace viduvurar::exec
