// The compiled scan filter and the full scan's fast paths against the
// general evaluator: every filter of a table of cases is evaluated for every
// row of a real table (NULLs, type mixes, collations, a row stored before a
// column with a DEFAULT was added) both ways, and must give the same value
// or the same error; the full scan must return the rows (or the error) that
// decoding every row and evaluating the filter gives.
#include <gtest/gtest.h>

#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/tree/walk.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

using plan::testing::parse_where;
using sql::Value;

std::string outcome(const Result<Value, sql::SqlError>& r) {
  return r.ok() ? sql::debug_string(*r) : "ERROR: " + r.error().message();
}

// Filters over t(id, a INTEGER, r REAL, s TEXT, n TEXT NOCASE, b BOOLEAN, j JSONB, c INTEGER, d INTEGER DEFAULT 5).
const char* const kFilters[] = {
    "a + 1 > 10",
    "10 < a + 1",
    "a * 2 = 20",
    "a + 1 > 0",  // overflows on the largest INTEGER
    "a / 0 = 1",
    "-a > 5",
    "NOT b",
    "b",
    "a",
    "s",
    "a IS NULL",
    "s IS NOT NULL",
    "n = 'abc'",
    "s = n",
    "n = s",
    "s < 'b'",
    "s > 1",
    "a = 'x'",
    "a = 1.0",
    "r > a",
    "r BETWEEN 0 AND 3",
    "a NOT BETWEEN -10 AND 10",
    "a IN (1, 10, NULL)",
    "n IN ('abc', 'x')",
    "CASE WHEN a IS NULL THEN 0 WHEN a < 10 THEN a ELSE a * 2 END > 5",
    "s LIKE '%ta-1%'",
    "n LIKE 'ABC%'",
    "a LIKE '1%'",
    "j @> CAST('{\"k\": 1}' AS JSONB)",
    "j @> CAST('[2]' AS JSONB)",
    "j ->> 'k' = '1'",
    "s @> CAST('[1]' AS JSONB)",
    "s || 'x' = 'abcx'",
    "COALESCE(a, c) > 4",
    "d = 5",
    "d + 0 = 5",
    "COALESCE(d, c) > 4",
    "b AND a > 0",
    "a > 0 OR s = 'x'",
    "t.a > 0",
    "t.n = 'ABC'",
    "t.r > t.a AND t.s IS NOT NULL",
    "t.nosuch = 1",
    "T.A IN (6, 10)",
    "nosuch = 1",
    "a = $1",
    "a = $2",
    "ABS(a) > 5",
    "CAST(a AS TEXT) = '10'",
    "(a > 5) = b",
    "(a > 5) AND (r < 3.0)",
    "b OR NOT b",
    "a - 1 < a",
    "a * a > 0",
    "r = a",
    "id <= 3 AND s > 'a'",
    "CASE WHEN a > 5 THEN 'big' WHEN a IS NULL THEN NULL END = 'big'",
    "CASE WHEN s THEN 1 WHEN a THEN 2 ELSE 0 END = 1",
    "CASE WHEN 1 / (a - 10) > 0 THEN 1 ELSE a END > 0",
    "CASE a WHEN 10 THEN TRUE ELSE FALSE END",
    "a NOT IN (1, NULL)",
    "a IN (-7, 6)",
    "n IN ('ABC')",
    "s IN (n, 'six')",
    "a IN (1 / (a - 10), 6)",
    "n BETWEEN 'a' AND 'b'",
    "s NOT BETWEEN n AND 'z'",
    "a BETWEEN r AND 100",
    "a BETWEEN 1 AND a / 0",
    "s LIKE 'ta%'",
    "s LIKE 'TA-1X'",
    "s LIKE '%X'",
    "s LIKE '%'",
    "s LIKE ''",
    "s LIKE 'a%c'",
    "s LIKE '%a%1%'",
    "s LIKE 't%%-%x'",
    "s LIKE 'ab%bc'",
    "s NOT LIKE '%b%'",
    "s LIKE '%é'",
    "s LIKE '_a%'",
    "s LIKE 'ta!-%' ESCAPE '!'",
    "s LIKE n",
    "s LIKE NULL",
    "r LIKE '%'",
    "a / 3 = 3",
    "a % 3 = 1",
    "a / c > 0",
    "r * 2 > a",
    "r + a > 0",
    "r - 1 < 0",
    "a - r > 0",
    "-r < 0",
    "NOT a",
    "a AND b",
    "a OR NULL",
    "NULL AND b",
    "s AND b",
    "a IN (6, 10, 10, -9223372036854775808)",
    "a NOT IN (6, 10)",
    "r IN (2, 6)",
    "a IN (c, 10)",
    "a BETWEEN NULL AND 10",
    "r NOT BETWEEN -3 AND 2.5",
    "s BETWEEN 'a' AND NULL",
    "a IS NULL OR a < c * 2",
    "CASE WHEN r THEN 1 END = 1",
    "CASE WHEN a > 0 THEN s ELSE n END = 'abc'",
    "CASE n WHEN 'abc' THEN 1 WHEN 'six' THEN 2 END = 1",
    "CASE s WHEN n THEN 1 ELSE 0 END = 1",
    "CASE a WHEN NULL THEN 1 WHEN 10 THEN 2 ELSE 3 END > 1",
    "CASE r WHEN a THEN 'same' END IS NULL",
    "CASE a WHEN 1 / (a - 10) THEN 1 ELSE 0 END = 0",
    "CASE b WHEN a THEN 1 END = 1",
    "CASE d WHEN 5 THEN c END > 0",
    "s IN ('six', 'abc', 'zz', 'abc')",
    "s NOT IN ('', 'Ta-1\xC3\xA9')",
    "s IN ('ABC' COLLATE NOCASE, 'x')",
    "a IN ('x', 'y')",
    "s IN ('abc', NULL)",
    "r IN ('2.5', 'six')",
    "r < 3",
    "r >= 2.5",
    "a > 9.5",
    "r <> 1e300",
    "r = 0.0",
    "a <= 9223372036854775807.0",
    // Constant subtrees, which a folded program computes once.
    "a < CASE 2 % 3 WHEN 0 THEN 2.5 WHEN 2 THEN 7 ELSE 'x' END",
    "a < CASE 3 % 3 WHEN 0 THEN 2.5 WHEN 2 THEN 7 ELSE 'x' END",
    "a < CASE 4 % 3 WHEN 0 THEN 2.5 WHEN 2 THEN 7 ELSE 'x' END",
    "s < CASE WHEN 1 = 1 THEN 'b' ELSE 2 END",
    "n = CASE 1 WHEN 1 THEN 'abc' END",
    "s = CASE 1 WHEN 1 THEN 'ABC' END",
    "s IS NULL AND a > CASE WHEN 1 = 1 THEN 1 / 0 END",
    "a > CASE WHEN 1 = 1 THEN 1 / 0 END OR s IS NULL",
    "CASE WHEN s IS NULL THEN a > CASE WHEN 1 = 1 THEN 1 / 0 END END",
    "r BETWEEN -1 + 1 AND 2 * 1.5",
    "a = -(3 + 3)",
    "(1 = 1) AND a > 5",
    "NULL IS NULL AND a > 0",
    "a > $1 + 0",
    "a + (2 - 2) >= CASE WHEN NULL THEN 1 END",
    "r < CASE 1 WHEN 1 THEN 9223372036854775807 + 1 ELSE 0 END",
    // Scalar functions and casts over the row (the full scan views j in the
    // record for them): NULLs, wrong types, counts, errors of an argument
    // before the call's own, functions of more than one argument reading
    // the viewed cell, and those kept for the general evaluator.
    "LENGTH(j ->> 'k') = 1",
    "length(s) > 2",
    "LENGTH(a) > 0",
    "LENGTH(s, a) > 0",
    "UPPER(s) = 'ABC'",
    "SUBSTR(s, 1 / (a - 10), 2) = 'x'",
    "SUBSTR(s, a, 2) IS NULL",
    "REPLACE(s, 'a', n) = s",
    "CONCAT(s, j, a) IS NOT NULL",
    "LENGTH(CONCAT(j, j)) > 10",
    "JSONB_EXTRACT_PATH_TEXT(j, 'm', '1') = '2'",
    "JSONB_TYPEOF(j) = 'object'",
    "JSONB_ARRAY_LENGTH(j) > 2",
    "JSONB_SET(j, '{k}', j) ->> 'k' IS NOT NULL",
    "ABS(a - 10) < 1",
    "ROUND(r, 1) = 2.5",
    "GREATEST(a, c) > 3",
    "LEAST(s, n) = 'ABC'",
    "NOSUCH(a) = 1",
    "CAST(j ->> 'k' AS INTEGER) > 0",
    "CAST(s AS INTEGER) > 0",
    "CAST(CAST(j AS TEXT) AS JSONB) @> CAST('{\"k\": 1}' AS JSONB)",
    "CAST(CAST(s AS JSON) AS TEXT) = '\"abc\"'",
    "LENGTH(CAST(j AS TEXT)) > 5",
};

class ScanFilters : public plan::testing::PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, n TEXT COLLATE NOCASE,"
                      " b BOOLEAN, j JSONB, c INTEGER, d INTEGER DEFAULT 5)"}),
              "");
    const sql::TableSchema& t = *catalog::find_table(catalog_, "t");
    auto jsonb = [](const char* text) {
      auto v = eval::eval_with_fresh_context(parse_where(std::string("CAST('") + text + "' AS JSONB)"), eval::kNoParameters, nullptr);
      EXPECT_TRUE(v.ok());
      return v.ok() ? *v : Value::null();
    };
    const Value N = Value::null();
    rows_ = {
        {Value::integer(1), Value::integer(10), Value::real(2.5), Value::text("abc"), Value::text("ABC"),
         Value::boolean(true), jsonb("{\"k\": 1, \"m\": [1, 2]}"), Value::integer(3), N},
        {Value::integer(2), N, N, N, N, N, N, N, N},
        {Value::integer(3), Value::integer(std::numeric_limits<std::int64_t>::max()), Value::real(-0.0),
         Value::text("ta-1x"), Value::text("ta-1X"), Value::boolean(false), jsonb("[1, 2, 3]"), Value::integer(0),
         Value::integer(8)},
        {Value::integer(4), Value::integer(-7), Value::real(1e300), Value::text(""), Value::text("abc "),
         Value::boolean(true), jsonb("\"str\""), Value::integer(-1), N},
    };
    auto w = begin_write();
    plan::testing::write_table_rows(w, t, rows_);
    // Row 5 is stored without d, as if written before d was added: it reads d's DEFAULT.
    Row old = {Value::integer(5), Value::integer(6), Value::real(6.0), Value::text("six"), Value::text("SIX"),
               Value::boolean(false), jsonb("{\"k\": 2}"), Value::integer(6), N};
    plan::testing::write_table_rows(w, t, {old}, t.physical_columns.size() - 1);
    const Row sixth = {Value::integer(6), Value::integer(std::numeric_limits<std::int64_t>::min()), Value::real(-2.5),
                       Value::text("Ta-1\xC3\xA9"), Value::text("\xC3\x89TA"), N, N, Value::integer(0),
                       Value::integer(5)};
    plan::testing::write_table_rows(w, t, {sixth});
    ASSERT_TRUE(w.commit().ok());
    old.back() = Value::integer(5);
    rows_.push_back(old);
    // Row 6: the smallest INTEGER, a non-ASCII text, a negative REAL.
    rows_.push_back(sixth);
  }

  const sql::TableSchema& table() { return *catalog::find_table(catalog_, "t"); }
  std::vector<Row> rows_;  // as the general decoder reads them
};

// Each filter compiled over the table's scope gives, row by row, what the
// general evaluator gives for the original expression, and so do the
// program with its constant subtrees folded and the bound copy of the
// expression.
TEST_F(ScanFilters, ProgramMatchesTheEvaluator) {
  const std::vector<Value> params = {Value::integer(10)};
  const eval::ColumnScope scope = eval::build_column_scope(table().columns);
  for (const char* text : kFilters) {
    const sql::Expr e = parse_where(text);
    const ScanFilterProgram program = ScanFilterProgram::compile(e, scope, params);
    ScanFilterProgram folded = ScanFilterProgram::compile(e, scope, params);
    folded.fold_constants();
    const sql::Expr bound = eval::bind_column_positions(e, scope);
    for (const Row& row : rows_) {
      eval::RowContext rc;
      rc.scope = &scope;
      rc.row = row;
      rc.params = params;
      const std::string general = outcome(eval::eval_expr(e, eval::EvalContext{rc, nullptr}));
      EXPECT_EQ(outcome(program.eval(row, nullptr)), general) << text << " on row " << row[0].as_int();
      EXPECT_EQ(outcome(folded.eval(row, nullptr)), general) << text << " (folded) on row " << row[0].as_int();
      EXPECT_EQ(outcome(eval::eval_expr(bound, eval::EvalContext{rc, nullptr})), general)
          << text << " (bound) on row " << row[0].as_int();
      auto passes = program.passes(row, nullptr);
      if (general.starts_with("ERROR")) {
        EXPECT_FALSE(passes.ok()) << text;
      } else {
        ASSERT_TRUE(passes.ok()) << text;
        EXPECT_EQ(*passes, filter_passes(*eval::eval_expr(e, eval::EvalContext{rc, nullptr}))) << text;
      }
    }
  }
}

// A pair program over t's columns followed by those of u(k, y, u, v) gives, for
// every left row of t against every right row, the value or error the plain
// program gives on the concatenated row, with the one-side terms kept between
// pairs (left rows in turn, right rows revisited for each left row), the
// failing ones among them (a division by a column that is 0 on some rows, on
// either side, in and out of CASE branches).
TEST_F(ScanFilters, PairProgramMatchesTheJoinedRow) {
  ASSERT_EQ(create({"CREATE TABLE u (k INTEGER PRIMARY KEY, y INTEGER, u TEXT, v REAL)"}), "");
  std::vector<sql::ColumnDef> columns = table().columns;
  const std::size_t left_width = columns.size();
  const sql::TableSchema& u = *catalog::find_table(catalog_, "u");
  columns.insert(columns.end(), u.columns.begin(), u.columns.end());
  const eval::ColumnScope scope = eval::build_column_scope(columns);
  const Value N = Value::null();
  const std::vector<Row> right = {
      {Value::integer(1), Value::integer(3), Value::text("abc"), Value::real(0.5)},
      {Value::integer(2), N, N, N},
      {Value::integer(3), Value::integer(0), Value::text("ABC"), Value::real(-1.0)},
      {Value::integer(4), Value::integer(10), Value::text("ta-1x"), Value::real(2.5)},
  };
  const char* const conditions[] = {
      "a + 1 < y AND lower(s) <> u",
      "upper(s) = upper(u) OR r * 2 > v",
      "CASE WHEN y > 5 THEN 100 / c > 1 ELSE s = u END",
      "CASE WHEN a > 5 THEN 10 / y > 1 ELSE n = u END",
      "a / y > 1",
      "length(s) + y > 3 AND a IS NOT NULL",
      "n = u",
      "s || 'x' = u || 'x'",
      "a IN (10, 6) AND y BETWEEN 0 AND 5",
      "v > 1",
      "b",
  };
  // A term the program leaves to the general evaluator needs the joined row: no pair program.
  EXPECT_FALSE(ScanFilterProgram::compile_pair(parse_where("coalesce(a, 0) + y > 8"), scope,
                                               static_cast<std::uint32_t>(left_width), right.size(), {}));
  for (const char* text : conditions) {
    const sql::Expr e = parse_where(text);
    const ScanFilterProgram plain = ScanFilterProgram::compile(e, scope, {});
    std::optional<ScanFilterProgram> pair =
        ScanFilterProgram::compile_pair(e, scope, static_cast<std::uint32_t>(left_width), right.size(), {});
    ASSERT_TRUE(pair.has_value()) << text;
    for (const Row& l : rows_) {
      pair->next_left_row();
      for (int round = 0; round < 2; ++round) {
        for (std::uint32_t ri = 0; ri < right.size(); ++ri) {
          Row joined = l;
          joined.insert(joined.end(), right[ri].begin(), right[ri].end());
          const auto want = plain.passes(joined, nullptr);
          const auto got = pair->passes_pair(l, right[ri], ri, nullptr);
          ASSERT_EQ(got.ok(), want.ok()) << text << " on row " << l[0].as_int() << " x " << ri;
          if (want.ok())
            EXPECT_EQ(*got, *want) << text << " on row " << l[0].as_int() << " x " << ri;
          else
            EXPECT_EQ(got.error().message(), want.error().message()) << text;
        }
      }
    }
  }
}

// Folding makes a constant of a subtree that computes (a CASE over
// literals), which then feeds the row-slot fast form, and leaves one whose
// computation fails as it is, for the rows that reach it to raise.
TEST_F(ScanFilters, FoldingComputesConstantSubtreesOnce) {
  const eval::ColumnScope scope = eval::build_column_scope(table().columns);
  const sql::Expr computed = parse_where("a < CASE 2 % 3 WHEN 0 THEN 2.5 WHEN 2 THEN 7 ELSE 'x' END");
  ScanFilterProgram p = ScanFilterProgram::compile(computed, scope, {});
  p.fold_constants();
  const ScanFilterProgram::Node& root = p.nodes().back();
  ASSERT_EQ(root.kind, ScanFilterProgram::Kind::Infix);
  ASSERT_EQ(p.nodes()[root.right].kind, ScanFilterProgram::Kind::Const);
  EXPECT_EQ(sql::debug_string(p.nodes()[root.right].constant), sql::debug_string(Value::integer(7)));
  EXPECT_TRUE(root.slot_const);

  const sql::Expr failing = parse_where("CASE WHEN s IS NULL THEN a > CASE WHEN 1 = 1 THEN 1 / 0 END END");
  ScanFilterProgram q = ScanFilterProgram::compile(failing, scope, {});
  q.fold_constants();
  bool case_kept = false;
  for (const ScanFilterProgram::Node& n : q.nodes()) case_kept = case_kept || n.kind == ScanFilterProgram::Kind::Case;
  EXPECT_TRUE(case_kept);
  EXPECT_FALSE(q.eval(rows_[1], nullptr).ok());  // row 2: s is NULL, the CASE is reached
  EXPECT_TRUE(q.eval(rows_[0], nullptr).ok());
}

// The full scan (pushed-down tests, the JSONB containment test, the
// compiled filter over the filter's columns) returns exactly the rows that
// pass the general evaluation, with every column decoded, or its error.
TEST_F(ScanFilters, FullScanMatchesRowByRowEvaluation) {
  const std::vector<Value> params = {Value::integer(10)};
  const sql::TableSchema& t = table();
  const eval::ColumnScope scope = eval::build_column_scope(t.columns);
  for (const char* text : kFilters) {
    const sql::Expr e = parse_where(text);
    std::string expected;
    for (const Row& row : rows_) {
      eval::RowContext rc;
      rc.scope = &scope;
      rc.row = row;
      rc.params = params;
      auto v = eval::eval_expr(e, eval::EvalContext{rc, nullptr});
      if (!v.ok()) {
        expected = "ERROR: " + v.error().message();
        break;
      }
      if (!filter_passes(*v)) continue;
      for (const Value& x : row) expected += sql::debug_string(x) + " ";
      expected += "| ";
    }
    storage::ReadTxn r = db_->begin_read();
    auto out = scan_index_keys(r, t, &e, params, std::nullopt, plan::FullScan{});
    std::string got;
    if (!out.ok()) {
      got = "ERROR: " + out.error().message();
    } else {
      EXPECT_TRUE(out->filter_applied) << text;
      for (const Row& row : out->rows) {
        for (const Value& x : row) got += sql::debug_string(x) + " ";
        got += "| ";
      }
    }
    EXPECT_EQ(got, expected) << text;
  }
}

// A program compiled from BoundColumn leaves and rebound to each new value
// (a correlated subquery's WHERE, row after row) evaluates as a program
// compiled afresh with that value, or refuses the value and is compiled
// again; leaves copied into a general evaluation or an IN set are never
// rebound.
TEST_F(ScanFilters, ProgramFollowsItsBoundLeaves) {
  struct Case {
    const char* filter;  // each $1 becomes a leaf
    bool rebindable;
  };
  const Case cases[] = {
      {"a = $1", true},
      {"a < $1 AND s > 'a'", true},
      {"r >= $1", true},
      {"$1 > a + 1", true},
      {"s = $1", true},
      {"n = $1", true},
      {"a BETWEEN $1 AND 100", true},
      {"CASE WHEN a > $1 THEN 1 END = 1", true},
      {"a IN ($1, 6)", false},
      {"ABS(a) > $1", true},
      // A leaf under a scalar function or a cast is a constant of the
      // program; one under MIN, MAX, LEAST or GREATEST sits in a general
      // evaluation, which holds a copy.
      {"ABS(a - $1) > 3", true},
      {"SUBSTR(s, $1) = 'c'", true},
      {"CAST(a + $1 AS TEXT) = '16'", true},
      {"GREATEST(a, $1) > 3", false},
  };
  const Value values[] = {Value::integer(10), Value::integer(6), Value::real(2.5),
                          Value::real(std::nan("")), Value::null(), Value::text("abc"),
                          Value::text("ABC"), Value::integer(std::numeric_limits<std::int64_t>::min()),
                          Value::integer(10)};
  const eval::ColumnScope scope = eval::build_column_scope(table().columns);
  for (const Case& c : cases) {
    sql::Expr e = parse_where(c.filter);
    std::vector<sql::ex::BoundColumn*> leaves;
    sql::walk_expr(e, [&](const sql::Expr& x) {
      if (x.is<sql::ex::Parameter>()) const_cast<sql::Expr&>(x) = sql::Expr{sql::ex::BoundColumn{values[0]}};
    });
    sql::walk_expr(e, [&](const sql::Expr& x) {
      if (const auto* b = x.as<sql::ex::BoundColumn>()) leaves.push_back(const_cast<sql::ex::BoundColumn*>(b));
    });
    ASSERT_FALSE(leaves.empty()) << c.filter;
    ScanFilterProgram program = ScanFilterProgram::compile(e, scope, {});
    EXPECT_EQ(program.leaves_rebindable(), c.rebindable) << c.filter;
    int rebound = 0;
    for (const Value& v : values) {
      for (sql::ex::BoundColumn* leaf : leaves) leaf->value = v;
      const ScanFilterProgram fresh = ScanFilterProgram::compile(e, scope, {});
      if (!program.leaves_rebindable() || !program.rebind_leaves()) {
        program = ScanFilterProgram::compile(e, scope, {});
      } else {
        ++rebound;
      }
      for (const Row& row : rows_) {
        EXPECT_EQ(outcome(program.eval(row, nullptr)), outcome(fresh.eval(row, nullptr)))
            << c.filter << " with " << sql::debug_string(v) << " on row " << row[0].as_int();
      }
    }
    if (c.rebindable) {
      EXPECT_GT(rebound, 0) << c.filter;
    }
  }
}

// With a tripped token the JSONB containment path and the compiled filter
// stop with Interrupted.
TEST_F(ScanFilters, TrippedTokenStopsTheFastPaths) {
  const sql::TableSchema& t = table();
  for (const char* text : {"j @> CAST('{\"k\": 1}' AS JSONB)", "a * 2 = 20"}) {
    const sql::Expr e = parse_where(text);
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    storage::ReadTxn r = db_->begin_read();
    r.set_cancel(token);
    auto out = scan_index_keys(r, t, &e, {}, std::nullopt, plan::FullScan{});
    ASSERT_FALSE(out.ok()) << text;
    EXPECT_EQ(out.error().message(), "storage error: the operation was cancelled") << text;
  }
}

}  // namespace
}  // namespace viduvurar::exec
