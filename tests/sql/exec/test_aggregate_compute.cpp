// One aggregate call over a materialised group: FILTER truth, the name and
// argument rules, DISTINCT under the argument's collation, and the JSON
// aggregates without a JSON layer installed.
#include <gtest/gtest.h>

#include "exec_test_util.hpp"
#include "sql/exec/aggregate/compute_aggregate.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// Columns: 0 g TEXT, 1 v INTEGER, 2 a filter condition of assorted kinds.
std::vector<std::vector<Value>> sample_rows() {
  // Column 2 lets rows 1, 4 and 5 through a filter, and their v are 1, 4 and 5, so a filtered
  // COUNT gives 3 and a filtered SUM gives 10. Unfiltered, the non-NULL v are 1, 3, 4 and 5: count
  // 4, sum 13, average 3.25. A changed row shifts these expected results.
  return {{T("a"), I(1), B(true)}, {T("b"), N(), N()},   {T("a"), I(3), I(0)},
          {N(), I(4), T("yes")},    {T("B"), I(5), I(7)}, {T("c"), N(), B(false)}};
}

// The result points into `rows`, so the caller must keep that vector alive and unresized while the
// group is in use; a temporary passed here would leave dangling pointers.
std::vector<const std::vector<Value>*> refs(const std::vector<std::vector<Value>>& rows) {
  std::vector<const std::vector<Value>*> out;
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

// `whole` is the outcome over the six sample rows, `empty` the outcome of the same call over no
// rows. Both are debug text that carries the type, so Integer(13) and Real(13.0) differ.
struct CallCase {
  const char* name;
  std::vector<sql::Expr> args;
  bool distinct;
  bool filtered;  // FILTER (WHERE column 2)
  const char* whole;
  const char* empty;
};

// The two outcomes of a case show when an error arises. An unknown name, a wrong argument count or
// a refused DISTINCT fails even without rows, while a type mismatch or a JSON conversion needs a
// value first: SUM over g fails on the sample texts but gives Null over no rows.
TEST(ComputeAggregate, CallsOverAGroupAndOverNoRows) {
  const auto rows = sample_rows();
  const auto group = refs(rows);
  const sql::Expr filter = col(2);
  const CallCase cases[] = {
      {"count", {}, false, false, "Integer(6)", "Integer(0)"},
      {"COUNT", {}, false, true, "Integer(3)", "Integer(0)"},  // TRUE, 'yes', 7 count; NULL, 0, FALSE do not
      {"count", {col(1)}, false, false, "Integer(4)", "Integer(0)"},
      {"sum", {col(1)}, false, false, "Integer(13)", "Null"},
      {"Sum", {col(1)}, false, true, "Integer(10)", "Null"},
      {"avg", {col(1)}, false, false, "Real(3.25)", "Null"},
      {"min", {col(1)}, false, false, "Integer(1)", "Null"},
      {"max", {col(0)}, false, false, "Text(\"c\")", "Null"},
      {"max", {col(0, sql::Collation::NoCase)}, false, false, "Text(\"c\")", "Null"},
      {"min", {col(0, sql::Collation::NoCase)}, false, false, "Text(\"a\")", "Null"},
      {"count", {col(0)}, true, false, "Integer(4)", "Integer(0)"},                            // a b B c
      {"count", {col(0, sql::Collation::NoCase)}, true, false, "Integer(3)", "Integer(0)"},  // a b c
      {"sum", {col(1)}, true, false, "Integer(13)", "Null"},
      {"sum", {col(1), col(1)}, false, false, "ERROR: unsupported: SUM with 2 args",
       "ERROR: unsupported: SUM with 2 args"},
      {"avg", {}, false, false, "ERROR: unsupported: AVG with 0 args", "ERROR: unsupported: AVG with 0 args"},
      {"sum", {col(0)}, false, false, "ERROR: type mismatch: expected numeric, got TEXT", "Null"},
      {"median", {col(1)}, false, false, "ERROR: unsupported: aggregate function: MEDIAN",
       "ERROR: unsupported: aggregate function: MEDIAN"},
      {"json_object_agg", {col(0), col(1)}, true, false,
       "ERROR: unsupported: DISTINCT not supported with JSON_OBJECT_AGG",
       "ERROR: unsupported: DISTINCT not supported with JSON_OBJECT_AGG"},
      {"jsonb_object_agg", {col(0)}, false, false, "ERROR: unsupported: JSONB_OBJECT_AGG requires 2 arguments",
       "ERROR: unsupported: JSONB_OBJECT_AGG requires 2 arguments"},
      {"json_object_agg", {col(0), col(1)}, false, false, "ERROR: unsupported: JSON conversion for JSON_OBJECT_AGG",
       "Null"},
      {"json_agg", {col(1)}, false, false, "ERROR: unsupported: JSON conversion for JSON_AGG", "Null"},
      {"jsonb_agg", {col(1)}, false, true, "ERROR: unsupported: JSON conversion for JSONB_AGG", "Null"},
  };
  for (const auto& c : cases) {
    // The std::string has to be an early operand, since two plain char pointers cannot be joined
    // with +.
    SCOPED_TRACE(c.name + std::string(c.distinct ? " distinct" : "") + (c.filtered ? " filtered" : "") + " " +
                 c.whole);
    AggregateCall call{c.name, c.args, c.distinct, c.filtered ? &filter : nullptr};
    EXPECT_EQ(outcome(compute_aggregate(call, group, AggregateEnv{})), c.whole);
    EXPECT_EQ(outcome(compute_aggregate(call, GroupRows{}, AggregateEnv{})), c.empty);
  }
}

TEST(ComputeAggregate, FilterDecidesBeforeArgumentsAreRead) {
  // Rows whose argument cannot be summed are dropped by the filter first.
  const std::vector<std::vector<Value>> rows = {{T("x"), B(false)}, {I(2), B(true)}, {I(5), N()}};
  const auto group = refs(rows);
  const sql::Expr filter = col(1);
  const std::vector<sql::Expr> args = {col(0)};
  // FALSE drops row 1 and NULL drops row 3, which leaves 2. If NULL let a row through, the sum
  // would be 7.
  EXPECT_EQ(outcome(compute_aggregate(AggregateCall{"SUM", args, false, &filter}, group, AggregateEnv{})),
            "Integer(2)");
  EXPECT_EQ(outcome(compute_aggregate(AggregateCall{"SUM", args, false, nullptr}, group, AggregateEnv{})),
            "ERROR: type mismatch: expected numeric, got TEXT");
  // An argument error ends the call (column 9 is outside the row).
  const std::vector<sql::Expr> bad = {col(9)};
  // COUNT needs no numeric argument, yet it still evaluates the expression, so the bad column
  // surfaces. The check covers the prefix and leaves the message wording open.
  EXPECT_TRUE(outcome(compute_aggregate(AggregateCall{"COUNT", bad, false, nullptr}, group, AggregateEnv{}))
                  .starts_with("ERROR: "));
}

TEST(ComputeAggregate, TrippedTokenEndsTheCall) {
  const auto rows = sample_rows();
  const auto group = refs(rows);
  CancelToken token;
  token.cancel();
  AggregateEnv env;
  env.token = &token;
  const std::vector<sql::Expr> args = {col(1)};
  const sql::Expr filter = col(2);
  // The cast gives both list elements one pointer type; with a bare nullptr the list type could
  // not be deduced. Untripped, these two calls would give 13 and 10.
  for (const sql::Expr* f : {static_cast<const sql::Expr*>(nullptr), &filter})
    EXPECT_EQ(outcome(compute_aggregate(AggregateCall{"SUM", args, false, f}, group, env)),
              "ERROR: " + sql::SqlError::interrupted().message());
}

}  // namespace
}  // namespace viduvurar::exec
