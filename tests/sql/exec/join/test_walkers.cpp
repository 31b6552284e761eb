// The volatile-call and subquery-in-branch walkers, and and_fold.
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/exec/join/walkers.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec::test {
namespace {

// A text that fails to parse is recorded as a test failure and gives an empty Statement, so the
// caller goes on without moving a value out of a failed result.
sql::Statement parse(std::string_view text) {
  auto r = sql::parse_single_statement(text, false);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : sql::Statement{};
}

TEST(Walkers, FlagsOverStatements) {
  struct Case {
    const char* sql;
    bool volatile_call;
    bool subquery_in_branch;
  };
  // The argument can decide volatility: date('now') sets the flag, date('2024-01-01') does not.
  // For the second flag, position decides: (SELECT 1) beside a CASE leaves it false, while the
  // same subquery as COALESCE's second argument sets it.
  const Case cases[] = {
      {"SELECT 1", false, false},
      {"SELECT (SELECT random())", true, false},
      {"SELECT x FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a < now())", true, false},
      {"SELECT sum(x) OVER (ORDER BY x ROWS BETWEEN CAST(random() AS INTEGER) PRECEDING AND CURRENT ROW) FROM t",
       true, false},
      {"SELECT date('now'), 1", true, false},
      {"SELECT date('2024-01-01')", false, false},
      {"SELECT CASE WHEN x > 0 THEN 1 END, (SELECT 1) FROM t", false, false},
      {"SELECT COALESCE(x, (SELECT 1)) FROM t", false, true},
      {"SELECT * FROM t JOIN u ON CASE WHEN t.a = 1 THEN EXISTS (SELECT 1) ELSE false END", false, true},
      {"SELECT * FROM (SELECT CASE WHEN 1 = 1 THEN (SELECT 2) END AS v) AS d", false, true},
      {"WITH d AS (DELETE FROM t WHERE x < random() RETURNING x) SELECT * FROM d", true, false},
      {"UPDATE t SET x = COALESCE(x, (SELECT max(y) FROM u))", false, true},
      {"INSERT INTO t VALUES (random())", true, false},
      {"EXPLAIN SELECT now()", true, false},
  };
  for (const Case& c : cases) {
    const sql::Statement s = parse(c.sql);
    // Both flags start afresh for each case, since a true left over from SELECT (SELECT random())
    // would fail a later case that expects false.
    bool v = false, b = false;
    statement_has_volatile_call(s, v);
    walk_statement_flag(s, b);
    EXPECT_EQ(v, c.volatile_call) << c.sql;
    EXPECT_EQ(b, c.subquery_in_branch) << c.sql;
  }
}

TEST(Walkers, FunctionNamesInAnyCase) {
  // The call is built as a tree node, so the walker gets this name without the parser having
  // handled it.
  sql::Expr call{sql::ex::Function{"now", {}, false, std::nullopt}};
  bool v = false;
  expr_has_volatile_call(call, v);
  EXPECT_TRUE(v);
  // The flag is only ever set, never cleared.
  expr_has_volatile_call(sql::make_literal(Value::integer(1)), v);
  EXPECT_TRUE(v);
}

TEST(Walkers, AndFold) {
  // An empty list has no condition to return, so the result must be checked before it is
  // dereferenced.
  EXPECT_FALSE(and_fold({}).has_value());
  const sql::Expr one = sql::make_column("a");
  const auto single = and_fold({one});
  ASSERT_TRUE(single.has_value());
  // One condition comes back as itself, with no AND around it.
  EXPECT_TRUE(single->is<sql::ex::Column>());
  const auto three = and_fold({sql::make_column("a"), sql::make_column("b"), sql::make_column("c")});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(sql::expr_to_sql(*three), "a AND b AND c");
  // Three conditions nest as (a AND b) AND c, so the top node's left side is another BinaryOp and
  // its right side is the column c.
  const auto* top = three->as<sql::ex::BinaryOp>();
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->left->is<sql::ex::BinaryOp>()) << "left-deep";
  EXPECT_TRUE(top->right->is<sql::ex::Column>());
}

}  // namespace
}  // namespace viduvurar::exec::test
