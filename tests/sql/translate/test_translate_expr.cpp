/*
 * Checks how single expressions become expression trees, and which expressions are refused.
 * select_expr_of translates a one-item SELECT and returns the item's debug text, so nesting in the
 * expected string shows precedence, and renamed functions or inserted arguments show rewriting.
 * Most rows are independent pairs, but the subquery test compares two spellings of one expression
 * with each other. Refusals go through expect_errors, which checks the message text instead of a
 * tree.
 */
#include <gtest/gtest.h>

#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::expect_errors;
using testing::select_expr_of;

// The nesting shows where <#> sits in the precedence order: tighter than <, because a <#> b < c
// compares the distance with c, and looser than +, because a <#> b + c adds first.
TEST(TranslateExpr, DialectOperators) {
  EXPECT_EQ(
      select_expr_of("SELECT a <#> b < c"),
      "BinaryOp { left: BinaryOp { left: Column(\"a\"), op: VectorInner, right: Column(\"b\") }, op: Lt, "
      "right: Column(\"c\") }");
  // The operator may arrive as two tokens, < and #>, with a space between them, and must still
  // give the one vector operator and not a comparison.
  EXPECT_EQ(select_expr_of("SELECT a < #> b"),
            "BinaryOp { left: Column(\"a\"), op: VectorInner, right: Column(\"b\") }");
  EXPECT_EQ(select_expr_of("SELECT a <#> b + c"),
            "BinaryOp { left: Column(\"a\"), op: VectorInner, right: BinaryOp { left: Column(\"b\"), op: "
            "Add, right: "
            "Column(\"c\") } }");
  EXPECT_EQ(select_expr_of("SELECT doc @@_tz '$.a'"),
            "BinaryOp { left: Column(\"doc\"), op: JsonPathMatchTz, right: Literal(Text(\"$.a\")) }");
  // The _tz suffix is also joined across a space and in any case. It selects a separate operator,
  // so losing it would quietly give the variant that ignores the session time zone.
  EXPECT_EQ(select_expr_of("SELECT doc @? _TZ '$.a'"),
            "BinaryOp { left: Column(\"doc\"), op: JsonPathExistsTz, right: Literal(Text(\"$.a\")) }");
  EXPECT_EQ(select_expr_of("SELECT doc @@ '$.a'"),
            "BinaryOp { left: Column(\"doc\"), op: JsonPathMatch, right: Literal(Text(\"$.a\")) }");
}

// Several rows depend on worked values. The largest signed 64-bit integer is 9223372036854775807,
// so 9223372036854775808 turns into a Real; with a minus sign it is exactly the smallest integer
// and must be folded into one literal, whereas -1 stays a Neg over 1. The interval '1:30' HOUR TO
// MINUTE is 90 minutes, or 5400 seconds, or 5400000000 microseconds. Quoted identifiers are folded
// to lower case just like unquoted ones.
TEST(TranslateExpr, NamesLiteralsAndPlaceholders) {
  // Some functions have no node of their own. iif and nullif become Case, and nullif(a, b) places
  // a in the tree twice, once in the comparison and once as the else result. POSITION('b' IN s)
  // becomes INSTR with the arguments swapped, and SUBSTRING(s FOR 3) gains a start of 1. A plain
  // count(*) is CountStar, but with a FILTER it becomes a COUNT function with no arguments, so
  // code that looks for row counts has to handle both shapes. A frame of ROWS 2 PRECEDING gets
  // CurrentRow as its end.
  struct Case {
    std::string_view sql, debug;
  } cases[] = {
      {"SELECT MyTable.MyCol FROM MyTable", "QualifiedColumn { table: \"mytable\", column: \"mycol\" }"},
      {"SELECT \"MyCol\"", "Column(\"mycol\")"},
      {"SELECT a.b.c FROM a.b", "QualifiedColumn { table: \"a.b\", column: \"c\" }"},
      {"SELECT $1", "Parameter(1)"},
      {"SELECT -9223372036854775808", "Literal(Integer(-9223372036854775808))"},
      {"SELECT 9223372036854775808", "Literal(Real(9223372036854775808.0))"},
      {"SELECT -1", "UnaryOp { op: Neg, expr: Literal(Integer(1)) }"},
      {"SELECT 1.5", "Literal(Real(1.5))"},
      {"SELECT 1e3", "Literal(Real(1000.0))"},
      {"SELECT 007", "Literal(Integer(7))"},
      {"SELECT 'it''s'", "Literal(Text(\"it's\"))"},
      {"SELECT ((((a))))", "Column(\"a\")"},
      {"SELECT NULL::mytype", "TypedNullRecord(\"mytype\")"},
      {"SELECT NULL::vector(3)", "Cast { expr: Literal(Null), data_type: Vector { dim: 3 } }"},
      {"SELECT x::float64", "Cast { expr: Column(\"x\"), data_type: Real }"},
      {"SELECT x::varchar(20)", "Cast { expr: Column(\"x\"), data_type: Text }"},
      {"SELECT CAST(col AS JSON)", "Cast { expr: Column(\"col\"), data_type: Json }"},
      {"SELECT JSON '{\"a\": 1}'", "Cast { expr: Literal(Text(\"{\\\"a\\\": 1}\")), data_type: Json }"},
      {"SELECT x COLLATE nocase", "Collate { expr: Column(\"x\"), collation: NoCase }"},
      {"SELECT INTERVAL '1 day'", "Literal(Interval { months: 0, days: 1, micros: 0 })"},
      {"SELECT INTERVAL 5 DAY", "Literal(Interval { months: 0, days: 5, micros: 0 })"},
      {"SELECT INTERVAL '1:30' HOUR TO MINUTE",
       "Literal(Interval { months: 0, days: 0, micros: 5400000000 })"},
      {"SELECT a IS NOT DISTINCT FROM b",
       "IsDistinctFrom { left: Column(\"a\"), right: Column(\"b\"), negated: true }"},
      {"SELECT x NOT IN (1, 2)",
       "InList { expr: Column(\"x\"), list: [Literal(Integer(1)), Literal(Integer(2))], negated: true }"},
      {"SELECT a ILIKE 'x%'",
       "Like { expr: Column(\"a\"), pattern: Literal(Text(\"x%\")), escape: None, negated: false }"},
      {"SELECT a LIKE b ESCAPE '!'",
       "Like { expr: Column(\"a\"), pattern: Column(\"b\"), escape: Some(Literal(Text(\"!\"))), negated: "
       "false }"},
      {"SELECT x = ANY(ARRAY[1, 2])",
       "Quantified { left: Column(\"x\"), op: Eq, quantifier: Any, right: "
       "Array(ArrayLiteral([Literal(Integer(1)), "
       "Literal(Integer(2))])) }"},
      {"SELECT CASE WHEN a THEN 1 END",
       "Case { operand: None, conditions: [(Column(\"a\"), Literal(Integer(1)))], else_result: None }"},
      {"SELECT EXTRACT(DATE FROM ts)",
       "Function { name: \"EXTRACT\", args: [Literal(Text(\"day\")), Column(\"ts\")], distinct: false, "
       "filter: None }"},
      {"SELECT SUBSTRING(s FROM 2 FOR 3)",
       "Function { name: \"SUBSTR\", args: [Column(\"s\"), Literal(Integer(2)), Literal(Integer(3))], "
       "distinct: false, "
       "filter: None }"},
      {"SELECT SUBSTRING(s FOR 3)",
       "Function { name: \"SUBSTR\", args: [Column(\"s\"), Literal(Integer(1)), Literal(Integer(3))], "
       "distinct: false, "
       "filter: None }"},
      {"SELECT TRIM(LEADING 'x' FROM s)",
       "Function { name: \"LTRIM\", args: [Column(\"s\"), Literal(Text(\"x\"))], distinct: false, filter: "
       "None }"},
      {"SELECT CEIL(x TO DAY)",
       "Function { name: \"CEIL\", args: [Column(\"x\")], distinct: false, filter: None }"},
      {"SELECT FLOOR(x, 2)",
       "Function { name: \"FLOOR\", args: [Column(\"x\")], distinct: false, filter: None }"},
      {"SELECT EXTRACT(WEEK(MONDAY) FROM ts)",
       "Function { name: \"EXTRACT\", args: [Literal(Text(\"week\")), Column(\"ts\")], distinct: false, "
       "filter: None }"},
      {"SELECT CAST(a AS TEXT FORMAT 'x')", "Cast { expr: Column(\"a\"), data_type: Text }"},
      {"SELECT POSITION('b' IN s)",
       "Function { name: \"INSTR\", args: [Column(\"s\"), Literal(Text(\"b\"))], distinct: false, filter: "
       "None }"},
      {"SELECT ts AT TIME ZONE 'UTC'",
       "Function { name: \"AT_TIMEZONE\", args: [Column(\"ts\"), Literal(Text(\"UTC\"))], distinct: false, "
       "filter: None }"},
      {"SELECT [1]", "ArrayLiteral([Literal(Integer(1))])"},
      {"SELECT count(*)", "CountStar"},
      {"SELECT COUNT()", "CountStar"},
      {"SELECT count(*) FILTER (WHERE x > 0)",
       "Function { name: \"COUNT\", args: [], distinct: false, filter: Some(BinaryOp { left: Column(\"x\"), "
       "op: Gt, "
       "right: Literal(Integer(0)) }) }"},
      {"SELECT count(DISTINCT x)",
       "Function { name: \"COUNT\", args: [Column(\"x\")], distinct: true, filter: None }"},
      {"SELECT s.Fn(x)", "Function { name: \"S.FN\", args: [Column(\"x\")], distinct: false, filter: None }"},
      {"SELECT CURRENT_DATE", "Function { name: \"CURRENT_DATE\", args: [], distinct: false, filter: None }"},
      {"SELECT iif(c, 1, 2)",
       "Case { operand: None, conditions: [(Column(\"c\"), Literal(Integer(1)))], else_result: "
       "Some(Literal(Integer(2))) }"},
      {"SELECT nullif(a, b)",
       "Case { operand: None, conditions: [(BinaryOp { left: Column(\"a\"), op: Eq, right: Column(\"b\") }, "
       "Literal(Null))], else_result: Some(Column(\"a\")) }"},
      {"SELECT sum(x) OVER (ORDER BY t ROWS 2 PRECEDING)",
       "WindowFunction { name: \"SUM\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [], "
       "order_by: "
       "[OrderByItem { expr: Column(\"t\"), output_name: None, output_ordinal: None, descending: false, "
       "nulls_first: "
       "None }], frame: Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(2))), end: "
       "CurrentRow }) } }"},
      {"SELECT lag(x) RESPECT NULLS OVER ()",
       "WindowFunction { name: \"LAG\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [], "
       "order_by: [], "
       "frame: None } }"},
  };
  // Streaming the SQL names the failing row, and EXPECT_EQ lets the loop go on, so one run reports
  // every mismatch.
  for (const auto& c : cases) EXPECT_EQ(select_expr_of(c.sql), c.debug) << c.sql;
}

// A parenthesised query at the start of an operand is a query only when it
// fills the parentheses around it; otherwise it is a scalar subquery inside a
// larger expression.
TEST(TranslateExpr, ParenthesisedSubqueryOperands) {
  // Each same_as snippet is the same expression written in a way that leaves less doubt about the
  // parentheses, often with one more pair around the subquery. The outer pair in ((SELECT 1) + 1)
  // surrounds an addition, not a query, so after reading the inner query the parser must go on and
  // look for an operator or a comma before it decides.
  struct Case {
    std::string_view sql, same_as;
  } cases[] = {
      {"SELECT ((SELECT 1) + 1)", "SELECT (SELECT 1) + 1"},
      {"SELECT (((SELECT 1)))", "SELECT (SELECT 1)"},
      {"SELECT x IN ((SELECT 1), 2)", "SELECT x IN (((SELECT 1)), 2)"},
      {"SELECT coalesce((SELECT 1), 0)", "SELECT coalesce(((SELECT 1)), 0)"},
      {"SELECT abs((SELECT 1))", "SELECT abs(((SELECT 1)))"},
      {"SELECT f((SELECT a FROM t) * 2)", "SELECT f(((SELECT a FROM t)) * 2)"},
      {"SELECT x = ANY ((SELECT 1) || ARRAY[2])", "SELECT x = ANY (((SELECT 1)) || ARRAY[2])"},
  };
  for (const auto& c : cases) {
    std::string got = select_expr_of(c.sql);
    // Equality by itself would also hold if both spellings failed with the same message, so the
    // result is first checked to be free of error text and to contain a scalar subquery.
    EXPECT_EQ(got.find("ERROR"), std::string::npos) << c.sql << ": " << got;
    EXPECT_NE(got.find("ScalarSubquery(SelectStmt"), std::string::npos) << c.sql << ": " << got;
    EXPECT_EQ(got, select_expr_of(c.same_as)) << c.sql;
  }
  // This pins the place of the subquery as well: it must be the direct argument of ABS, not merely
  // present somewhere in the tree.
  EXPECT_EQ(
      select_expr_of("SELECT abs((SELECT 1))").rfind("Function { name: \"ABS\", args: [ScalarSubquery(", 0),
      0u);
  // The query forms stay queries: f(SELECT ...) is a query as the argument
  // list, x IN ((SELECT 1)) an IN over a parenthesised query body.
  expect_errors({
      {"SELECT f(SELECT 1)", "unsupported: subquery in function"},
      {"SELECT x IN ((SELECT 1))", "unsupported: unsupported set expression"},
      {"SELECT ((SELECT 1) UNION (SELECT 2))", "unsupported: unsupported set expression"},
  });
}

// The wording shows how far translation got. The operator is translated before ANY is checked, so
// x + ANY(...) complains about Add, the internal name, while x ~ ANY(...) already fails on ~
// itself. Similarly vector(0) is read as a number and fails the lower bound, but 70000, 1 2 and +
// 3 share the message that quotes the text as it could not be accepted. Placeholders count from 1,
// which makes $0 invalid.
TEST(TranslateExpr, RefusalsNameTheConstruct) {
  // Function modifiers are refused wherever they would otherwise be lost: DISTINCT on a scalar or
  // window call, FILTER on a scalar or window call, and RESPECT NULLS without OVER. DISTINCT is
  // not refused for aggregates as such, since count(DISTINCT x) translates in an earlier test.
  // Messages about wildcards quote the function's upper-cased name, so sum(*) ends in SUM.
  expect_errors({
      {"SELECT x::float8", "unsupported: data type: FLOAT8"},
      {"SELECT x::numeric(10,2)", "unsupported: data type: NUMERIC(10, 2)"},
      {"SELECT x::vector", "parse error: VECTOR requires exactly one dimension argument"},
      {"SELECT x::vector(0)", "parse error: VECTOR dimension must be >= 1"},
      {"SELECT x::vector(70000)", "parse error: VECTOR dimension must be a positive integer, got '70000'"},
      {"SELECT x::vector(1 2)", "parse error: VECTOR dimension must be a positive integer, got '1 2'"},
      {"SELECT CAST(x AS vector(+ 3))", "parse error: VECTOR dimension must be a positive integer, got '+ 3'"},
      {"SELECT $0", "parse error: placeholder index must be >= 1"},
      {"SELECT $x", "parse error: invalid placeholder index: $x"},
      {"SELECT ?", "parse error: invalid placeholder: ?"},
      {"SELECT +1", "unsupported: unary op: +"},
      {"SELECT $$a$$", "unsupported: value type: $$a$$"},
      {"SELECT E'a'", "unsupported: value type: E'a'"},
      {"SELECT INTERVAL '2' YEARS", "invalid INTERVAL literal: unsupported leading field: YEARS"},
      {"SELECT INTERVAL col", "invalid INTERVAL literal: unsupported inner expr: col"},
      {"SELECT a LIKE b ESCAPE E'!'", "unsupported: ESCAPE value: E'!'"},
      {"SELECT a LIKE ANY (ARRAY['x'])", "unsupported: expression: a LIKE ANY (ARRAY['x'])"},
      {"SELECT x + ANY(ARRAY[1])", "unsupported: ANY/ALL only supports comparison operators, got Add"},
      {"SELECT x ~ ANY(ARRAY['a'])", "unsupported: binary op: ~"},
      {"SELECT a & b", "unsupported: binary op: &"},
      {"SELECT a OPERATOR(pg_catalog.+) b", "unsupported: binary op: OPERATOR(pg_catalog.+)"},
      {"SELECT x IN (SELECT a FROM u UNION SELECT b FROM v)",
       "unsupported: UNION/INTERSECT/EXCEPT in subqueries"},
      {"SELECT EXISTS (WITH q AS (SELECT 1) SELECT * FROM q)", "unsupported: CTEs in subqueries"},
      {"SELECT x COLLATE \"C\"", "unsupported: collation 'C' not supported (BINARY/NOCASE/RTRIM only)"},
      {"SELECT EXTRACT(YEARS FROM ts)", "invalid EXTRACT field: YEARS"},
      {"SELECT a IS TRUE", "unsupported: expression: a IS TRUE"},
      {"SELECT (a, b) IN ((1, 2))", "unsupported: expression: (a, b)"},
      {"SELECT a[1]", "unsupported: expression: a[1]"},
      {"SELECT a SIMILAR TO 'x'", "unsupported: expression: a SIMILAR TO 'x'"},
      {"SELECT sum(*)", "unsupported: wildcard must be the sole argument of COUNT, got SUM"},
      {"SELECT count(t.*)", "unsupported: function arg type in COUNT"},
      {"SELECT f(a => 1)", "unsupported: function arg type in F"},
      {"SELECT count(DISTINCT x) OVER ()", "unsupported: DISTINCT window functions"},
      {"SELECT lower(DISTINCT x)", "unsupported: DISTINCT on scalar expressions"},
      {"SELECT string_agg(DISTINCT x, ',')", "unsupported: DISTINCT on scalar expressions"},
      {"SELECT sum(x) FILTER (WHERE y > 0) OVER ()", "unsupported: aggregate FILTER in window functions"},
      {"SELECT upper(x) FILTER (WHERE y)", "unsupported: FILTER on scalar functions"},
      {"SELECT sum(x) FILTER (WHERE sum(y) > 0)", "unsupported: aggregate or window functions in FILTER"},
      {"SELECT array_agg(x ORDER BY y)", "unsupported: function argument ORDER BY"},
      {"SELECT first_value(x) RESPECT NULLS", "unsupported: function NULL treatment"},
      {"SELECT first_value(x) IGNORE NULLS OVER ()", "unsupported: function NULL treatment"},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "unsupported: WITHIN GROUP"},
      {"SELECT iif(c, 1)", "parse error: IIF requires exactly three arguments"},
      {"SELECT coalesce()", "parse error: COALESCE requires at least one argument"},
      {"SELECT sum(x) OVER w", "unsupported: named windows"},
      {"SELECT sum(x) OVER (w ORDER BY t)", "unsupported: named base windows"},
      {"SELECT sum(x) OVER (ORDER BY t GROUPS 1 PRECEDING)", "unsupported: GROUPS window frame"},
  });
  // Only the start of the message is compared, through rfind at position 0, so the explanation
  // after the colon may change without breaking this test.
  EXPECT_EQ(testing::error_of("SELECT DATE 'tomorrow'").rfind("invalid DATE literal: ", 0), 0u);
}

}  // namespace
}  // namespace viduvurar::sql
