// The read-only questions about expressions: subqueries, aggregates,
// volatile and session-time-zone-dependent calls, result types.
#include <gtest/gtest.h>

#include "sql/translate/classify.hpp"
#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

// Returns the parser's own tree, which reject_window_or_aggregate takes; the other checks work on
// the translated form.
parser::Expr parsed(std::string_view text) {
  auto r = parse_expr_text(text, parser::Dialect::Reduvez);
  EXPECT_TRUE(r.ok()) << text;
  return std::move(r).value();
}

// A failed translation is recorded as a test failure and replaced by a NULL literal, so the
// remaining rows of a table still run.
Expr translated(std::string_view text) {
  auto r = translate_expr(parsed(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Expr{ex::Literal{Value::null()}};
}

// The search has to reach operands, IN and ANY, aggregate filters and window orderings. ANY and IN
// over a plain list are the counterexamples: the operator alone does not make a subquery.
TEST(Classify, ContainsSubquery) {
  struct Case {
    std::string_view text;
    bool found;
  } cases[] = {
      {"a = ANY (SELECT b FROM u)", true},
      {"EXISTS (SELECT 1)", true},
      {"(SELECT 1) + 1", true},
      {"a IN (SELECT b FROM u)", true},
      {"a = ANY (ARRAY[1, 2])", false},
      {"a IN (1, 2)", false},
      {"count(*) FILTER (WHERE a IN (SELECT b FROM u))", true},
      {"sum(a) OVER (ORDER BY (SELECT 1))", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_subquery(translated(c.text)), c.found) << c.text;
  // The flag is never cleared.
  bool flag = true;
  // This form reports into a flag the caller holds. "a + 1" has no subquery, so plain assignment
  // of the result would turn the flag false.
  contains_subquery(translated("a + 1"), flag);
  EXPECT_TRUE(flag);
}

TEST(Classify, Nondeterminism) {
  std::optional<Nondeterminism> slot;
  // The volatile call is an argument of f, so it is found only if the search goes down into call
  // arguments. The slot stays empty when nothing is found.
  find_nondeterminism(translated("f(now())"), slot);
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(slot->tz_dependent);
  // The name is reported in upper case, whatever the spelling in the query.
  EXPECT_EQ(slot->function, "NOW");
  // The second argument is only wording: it ends up in the message as the place where the call is
  // not allowed.
  EXPECT_EQ(check_deterministic(translated("f(now())"), "index expression").error().message(),
            "unsupported: volatile function NOW() not allowed in index expression");
  EXPECT_EQ(
      check_deterministic(translated("jsonb_path_query_first_tz(d, '$.a')"), "GENERATED expression")
          .error()
          .message(),
      "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression");
  // A non-literal path is dependent; a path that is not text is too.
  EXPECT_FALSE(check_deterministic(translated("jsonb_path_exists(d, p)"), "x").ok());
  EXPECT_TRUE(check_deterministic(translated("lower(a) || 'x'"), "x").ok());
  // @@ whose left side is a text-search vector is not a path match.
  EXPECT_TRUE(check_deterministic(translated("to_tsvector('a') @@ to_tsquery('x')"), "x").ok());
}

// These two give fixed answers, so a row whose outcome follows the stub shows that the caller's
// test was asked, and a row that ignores it shows the path was judged without it.
bool never_tz(std::string_view) { return false; }
bool always_tz(std::string_view) { return true; }

// In the default rows, '$.a.time_tz' without parentheses is a member lookup and not a method call,
// so it does not count, while the blank path does not parse and therefore does.
TEST(Classify, PathTimeZoneTestIsTheCallersArgument) {
  struct Case {
    std::string_view text;
    PathTzTest test;
    bool tz_dependent;
  } cases[] = {
      // The default: paths calling .time_tz() and paths that do not parse count.
      {"jsonb_path_exists(d, '$.a')", &path_may_depend_on_tz, false},
      {"jsonb_path_exists(d, '$.a.datetime()')", &path_may_depend_on_tz, false},
      {"jsonb_path_exists(d, '$.a.time_tz()')", &path_may_depend_on_tz, true},
      {"jsonb_path_exists(d, '$.a.time_tz')", &path_may_depend_on_tz, false},
      {"jsonb_path_exists(d, '  ')", &path_may_depend_on_tz, true},
      {"d @? '$.t.time_tz()'", &path_may_depend_on_tz, true},
      // A caller's test decides for literal paths, in calls and operators.
      {"jsonb_path_exists(d, '$.a.datetime()')", &never_tz, false},
      {"jsonb_path_exists(d, '$.a')", &always_tz, true},
      {"d @? '$.a'", &always_tz, true},
      {"d @? '$.t.timestamp()'", &never_tz, false},
      // No test makes a non-literal path or a _tz function independent.
      {"jsonb_path_exists(d, p)", &never_tz, true},
      {"jsonb_path_query_first_tz(d, '$.a')", &never_tz, true},
  };
  for (const auto& c : cases) {
    std::optional<Nondeterminism> slot;
    find_nondeterminism(translated(c.text), slot, c.test);
    // An empty slot means nothing was found, and it must be tested before the slot is read.
    EXPECT_EQ(slot.has_value() && slot->tz_dependent, c.tz_dependent) << c.text;
    // The same row goes through the second entry point, which must agree. Plain negation is enough
    // because no row contains a volatile call.
    EXPECT_EQ(check_deterministic(translated(c.text), "x", c.test).ok(), !c.tz_dependent) << c.text;
  }
}

TEST(Classify, RejectWindowOrAggregate) {
  // An empty message means the expression is accepted. The walk enters call arguments, parentheses
  // and unary minus, and matches names without regard to case or schema prefix; an aggregate under
  // CASE or IS NULL gives no error.
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"sum(a) OVER ()", "unsupported: window functions are not allowed in RETURNING"},
      {"coalesce(max(a), 0)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"s.Group_Concat(a)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"CASE max(a) WHEN 1 THEN 0 END", ""},
      {"max(a) IS NULL", ""},
      {"-(count(a))", "unsupported: aggregate functions are not allowed in RETURNING"},
  };
  for (const auto& c : cases) {
    auto r = reject_window_or_aggregate(parsed(c.text), "RETURNING");
    EXPECT_EQ(r.ok() ? std::string() : r.error().message(), c.message) << c.text;
  }
}

TEST(Classify, AggregatesAndResultTypes) {
  // The number is the argument count, and it decides along with the name: max with two arguments
  // is not an aggregate, and json_object_agg needs its two.
  EXPECT_TRUE(is_aggregate_call("count", 3));
  EXPECT_FALSE(is_aggregate_call("max", 2));
  EXPECT_TRUE(is_aggregate_call("Json_Object_Agg", 2));
  EXPECT_FALSE(is_aggregate_call("json_object_agg", 1));
  EXPECT_FALSE(is_aggregate_call("", 0));
  EXPECT_TRUE(expr_contains_aggregate(translated("sum(x) + 1"), false));
  // An aggregate inside a subquery belongs to that inner query, so the outer expression does not
  // contain one even with the flag set.
  EXPECT_FALSE(expr_contains_aggregate(translated("(SELECT sum(x) FROM t)"), true));
  // The last argument says whether window functions count too; this pair differs in nothing else.
  EXPECT_FALSE(expr_contains_aggregate(translated("row_number() OVER ()"), false));
  EXPECT_TRUE(expr_contains_aggregate(translated("row_number() OVER ()"), true));

  EXPECT_EQ(expr_result_type(translated("CAST(x AS VECTOR(3))")), DataType::vector(3));
  // COLLATE does not hide the type of the expression under it.
  EXPECT_EQ(expr_result_type(translated("to_tsvector('a') COLLATE NOCASE")),
            DataType::of(ValueTag::TsVector));
  EXPECT_EQ(expr_result_type(translated("websearch_to_tsquery('a')")), DataType::of(ValueTag::TsQuery));
  // No type is reported for lower(), so callers must handle an empty result.
  EXPECT_FALSE(expr_result_type(translated("lower('a')")).has_value());
  // The literal is seen through both the cast to TEXT and the COLLATE. A cast to INTEGER, below,
  // yields no text literal.
  EXPECT_EQ(text_literal_of(translated("CAST('$.a' AS TEXT) COLLATE nocase")),
            std::optional<std::string>("$.a"));
  EXPECT_EQ(text_literal_of(translated("CAST('1' AS INTEGER)")), std::nullopt);
}

}  // namespace
}  // namespace viduvurar::sql
