// Collations of comparisons and LIKE.
#include "eval_test_util.hpp"
#include "sql/eval/like.hpp"

namespace viduvurar::eval::testing {

TEST(EvalCollation, ChosenFromTheOperandExpressions) {
  expect_cases({
      {"'abc' = 'ABC'", "Boolean(false)"},
      {"'abc' COLLATE NOCASE = 'ABC'", "Boolean(true)"},
      {"'abc' = 'ABC' COLLATE NOCASE", "Boolean(true)"},
      {"'a ' = 'a' COLLATE RTRIM", "Boolean(true)"},
      {"'a ' < 'a' COLLATE RTRIM", "Boolean(false)"},
      {"'A' IN ('a', 'b')", "Boolean(false)"},
      {"'A' COLLATE NOCASE IN ('a', 'b')", "Boolean(true)"},
      {"'x' COLLATE NOCASE || 'y' = 'XY'", "Boolean(true)"},
      {"'b' BETWEEN 'A' AND 'C'", "Boolean(false)"},
      {"'b' COLLATE NOCASE BETWEEN 'A' AND 'C'", "Boolean(true)"},
      {"MAX('a' COLLATE NOCASE, 'A')", "Text(\"a\")"},
      {"MIN('a' COLLATE NOCASE, 'A')", "Text(\"A\")"},
  });
}

TEST(EvalCollation, DeclaredColumnCollations) {
  // Layout: n NOCASE, r RTRIM, b BINARY.
  ColumnScope scope;
  scope.add_column("n", sql::Collation::NoCase);
  scope.add_column("r", sql::Collation::Rtrim);
  scope.add_column("b", sql::Collation::Binary);
  const std::vector<sql::Value> row = {sql::Value::text("Abc"), sql::Value::text("x  "), sql::Value::text("ABC")};
  RowContext ctx;
  ctx.scope = &scope;
  ctx.row = row;
  expect_cases(
      {
          {"n = 'abc'", "Boolean(true)"},
          {"'ABC' = n", "Boolean(true)"},            // the right column's NOCASE applies
          {"b = n", "Boolean(false)"},  // the left column's declared BINARY is chosen first
          {"b COLLATE BINARY = n", "Boolean(false)"},  // an explicit BINARY stops the search
          {"n = r", "Boolean(false)"},                 // left before right: NOCASE, and 'x  ' differs
          {"r = 'x'", "Boolean(true)"},
          {"CAST(n AS TEXT) = 'ABC'", "Boolean(true)"},  // the collation passes through the cast
          {"n = 1", "Boolean(false)"},
          {"CASE n WHEN 'ABC' THEN 1 ELSE 0 END", "Integer(1)"},
          {"nope = 'a'", "ERROR: column 'nope' not found"},
      },
      ctx);
}

TEST(EvalLike, Matching) {
  expect_cases({
      {"'ABC' LIKE 'abc'", "Boolean(true)"},
      {"'Straße' LIKE 'STRASSE'", "Boolean(false)"},
      {"'É' LIKE 'é'", "Boolean(false)"},
      {"'abc' LIKE '%b%'", "Boolean(true)"},
      {"'abc' LIKE 'a_'", "Boolean(false)"},
      {"'abc' LIKE 'a__'", "Boolean(true)"},
      {"'éa' LIKE '_a'", "Boolean(true)"},
      {"'' LIKE ''", "Boolean(true)"},
      {"'' LIKE '%'", "Boolean(true)"},
      {"'' LIKE '_'", "Boolean(false)"},
      {"'a' LIKE ''", "Boolean(false)"},
      {"'aXbXc' LIKE '%X%X%'", "Boolean(true)"},
      {"'mississippi' LIKE '%iss%ipp%'", "Boolean(true)"},
      {"'abcabd' LIKE '%abd'", "Boolean(true)"},
      {"'abc' LIKE '%b'", "Boolean(false)"},
      {"'abcd' LIKE 'a%'", "Boolean(true)"},
      {"'x' NOT LIKE 'X'", "Boolean(false)"},
      {"NULL LIKE 'a'", "Null"},
      {"'a' NOT LIKE NULL", "Null"},
  });
}

TEST(EvalLike, Escapes) {
  expect_cases({
      {"'10%' LIKE '10!%' ESCAPE '!'", "Boolean(true)"},
      {"'100' LIKE '10!%' ESCAPE '!'", "Boolean(false)"},
      {"'a_b' LIKE 'a!_b' ESCAPE '!'", "Boolean(true)"},
      {"'A!' LIKE 'a!' ESCAPE '!'", "Boolean(true)"},  // a final escape character matches itself
      {"'ab' LIKE 'a%' ESCAPE '%'", "Boolean(true)"},  // a final "%" stays a wildcard
      // An escaped "%" at the end of the pattern is a literal, also when the text is used up.
      {"'a' LIKE 'a%%' ESCAPE '%'", "Boolean(false)"},
      {"'a%' LIKE 'a%%' ESCAPE '%'", "Boolean(true)"},
      {"'a' LIKE 'a!%' ESCAPE '!'", "Boolean(false)"},
      {"'aé' LIKE 'aé' ESCAPE 'é'", "Boolean(true)"},
      {"'a' LIKE 'a' ESCAPE ''", "ERROR: invalid value: ESCAPE must be a single character"},
      {"'a' LIKE 'a' ESCAPE 'ab'", "ERROR: invalid value: ESCAPE must be a single character"},
      {"1 LIKE '1'", "ERROR: type mismatch: expected TEXT, got INTEGER"},
      {"'1' LIKE 1", "ERROR: type mismatch: expected TEXT, got INTEGER"},
  });
  // Translation refuses non-text ESCAPE literals; values from elsewhere reach eval_like.
  const sql::Value a = sql::Value::text("a");
  const sql::Value null_escape;
  const sql::Value int_escape = sql::Value::integer(1);
  EXPECT_EQ(outcome(eval_like(a, a, &null_escape, false)), "Null");
  EXPECT_EQ(outcome(eval_like(a, a, &int_escape, false)), "ERROR: type mismatch: expected TEXT, got non-text");
  EXPECT_EQ(outcome(eval_like(sql::Value::null(), a, &int_escape, false)), "Null");  // NULL value first
}

TEST(EvalLike, PatternLengthLimitCountsBytes) {
  using sql::Value;
  const Value a = Value::text("a");
  struct LenCase {
    std::string pattern;
    std::string expected;
  };
  const LenCase cases[] = {
      {std::string(10000, 'a'), "Boolean(false)"},
      {std::string(10001, 'a'), "ERROR: invalid value: LIKE pattern too long (10001 chars, max 10000)"},
      {[] {
         std::string s;
         for (int i = 0; i < 5001; ++i) s += "é";
         return s;
       }(),
       "ERROR: invalid value: LIKE pattern too long (10002 chars, max 10000)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(eval_like(a, Value::text(c.pattern), nullptr, false)), c.expected) << c.pattern.size();
  // The same through a bound parameter, as a client would send it.
  const std::vector<Value> params = {Value::text(std::string(10001, 'a'))};
  RowContext row;
  row.params = params;
  EXPECT_EQ(eval_sql("'a' LIKE $1", row), "ERROR: invalid value: LIKE pattern too long (10001 chars, max 10000)");
}

}  // namespace viduvurar::eval::testing
