// The aggregate arithmetic over argument values: NULLs, empty input, 64-bit
// overflow of the final sum only, REAL/INTEGER mixing, interval mode, the
// MIN/MAX tie rule and the DISTINCT key form.
#include <gtest/gtest.h>

#include "exec_test_util.hpp"
#include "sql/exec/aggregate/aggregate_values.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// One value list is fed to count, sum and avg separately, because they can disagree on the same
// input: a list whose sum is an error may still have a count and an average.
struct ValuesCase {
  const char* what;
  std::vector<Value> values;
  const char* count;
  const char* sum;
  const char* avg;
};

// The first non-NULL value picks numeric or interval mode, and a later value of the other kind is
// a type mismatch that names the expected mode. COUNT ignores types and skips NULLs. Averages of
// intervals push remainders down a unit: 3 months over 2 values is 1 month and 15 days, and 3 days
// over 2 is 1 day and 43200000000 micros, which is 12 hours.
TEST(AggregateValues, CountSumAvg) {
  const ValuesCase cases[] = {
      {"empty", {}, "Integer(0)", "Null", "Null"},
      {"only NULLs", {N(), N()}, "Integer(0)", "Null", "Null"},
      {"integers with a NULL", {I(1), N(), I(3)}, "Integer(2)", "Integer(4)", "Real(2.0)"},
      {"avg of equal integers is REAL", {I(2), I(2)}, "Integer(2)", "Integer(4)", "Real(2.0)"},
      {"integer and real mix", {I(1), R(2.5)}, "Integer(2)", "Real(3.5)", "Real(1.75)"},
      {"running sum leaves 64 bits, final fits", {I(kMax), I(1), I(-1)}, "Integer(3)",
       "Integer(9223372036854775807)", "Real(3074457345618258432.0)"},
      {"final sum overflows", {I(kMax), I(1)}, "Integer(2)", "ERROR: integer overflow",
       "Real(4611686018427387904.0)"},
      {"negative overflow", {I(kMin), I(-1)}, "Integer(2)", "ERROR: integer overflow",
       "Real(-4611686018427387904.0)"},
      {"a REAL makes an out-of-range total REAL", {I(kMax), I(kMax), R(0.0)}, "Integer(3)",
       "Real(18446744073709551616.0)", "Real(6148914691236516864.0)"},
      {"text is not numeric", {I(1), T("x")}, "Integer(2)", "ERROR: type mismatch: expected numeric, got TEXT",
       "ERROR: type mismatch: expected numeric, got TEXT"},
      {"interval after a number", {N(), I(1), IV(0, 1, 0)}, "Integer(2)",
       "ERROR: type mismatch: expected numeric, got INTERVAL",
       "ERROR: type mismatch: expected numeric, got INTERVAL"},
      {"number after an interval", {N(), IV(0, 1, 0), I(1)}, "Integer(2)",
       "ERROR: type mismatch: expected INTERVAL, got INTEGER",
       "ERROR: type mismatch: expected INTERVAL, got INTEGER"},
      {"interval months", {IV(1, 0, 0), N(), IV(2, 0, 0)}, "Integer(2)",
       "Interval { months: 3, days: 0, micros: 0 }", "Interval { months: 1, days: 15, micros: 0 }"},
      {"interval days carry into micros", {IV(0, 1, 0), IV(0, 2, 0)}, "Integer(2)",
       "Interval { months: 0, days: 3, micros: 0 }", "Interval { months: 0, days: 1, micros: 43200000000 }"},
      {"interval sum overflow", {IV(2147483647, 0, 0), IV(1, 0, 0)}, "Integer(2)",
       "ERROR: invalid value: interval out of range", "Interval { months: 1073741824, days: 0, micros: 0 }"},
      {"boolean", {B(true)}, "Integer(1)", "ERROR: type mismatch: expected numeric, got BOOLEAN",
       "ERROR: type mismatch: expected numeric, got BOOLEAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(aggregate_count(c.values, nullptr)), c.count);
    // The range check applies to the total: kMax + 1 - 1 passes through a value beyond 64 bits and
    // still yields kMax, while kMax + 1 is an error. One REAL in the list turns the total into
    // REAL, so kMax + kMax + 0.0 gives 2^64 instead of failing.
    EXPECT_EQ(outcome(aggregate_sum(c.values, nullptr)), c.sum);
    // The average does not go through the checked sum. For kMax and 1 it is 2^62 although SUM
    // overflows, and for 2147483647 months and 1 month it is 1073741824 months although the
    // interval sum is out of range.
    EXPECT_EQ(outcome(aggregate_avg(c.values, nullptr)), c.avg);
  }
}

// Equal values can still look different, so the tie rule is visible in the result: R(2.0) before
// I(2) gives Real(2.0) for both MIN and MAX. Under NoCase, whichever of a and A comes first is
// returned by both. Intervals compare by length with a month as 30 days, so 31 days beats 1 month.
TEST(AggregateValues, MinMaxKeepsTheFirstOfEqualValues) {
  struct Case {
    const char* what;
    std::vector<Value> values;
    sql::Collation collation;
    const char* min;
    const char* max;
  };
  const Case cases[] = {
      {"empty", {}, sql::Collation::Binary, "Null", "Null"},
      {"only NULLs", {N(), N()}, sql::Collation::Binary, "Null", "Null"},
      {"binary puts B before a", {T("a"), T("B"), N()}, sql::Collation::Binary, "Text(\"B\")", "Text(\"a\")"},
      {"nocase keeps the first of a and A", {T("a"), T("A")}, sql::Collation::NoCase, "Text(\"a\")",
       "Text(\"a\")"},
      {"nocase, other order", {T("A"), T("a")}, sql::Collation::NoCase, "Text(\"A\")", "Text(\"A\")"},
      {"integer and real keep their own type", {I(2), R(2.0), R(1.5), I(3)}, sql::Collation::Binary,
       "Real(1.5)", "Integer(3)"},
      {"equal numbers: the first wins", {R(2.0), I(2)}, sql::Collation::Binary, "Real(2.0)", "Real(2.0)"},
      {"intervals by length", {IV(1, 0, 0), IV(0, 31, 0)}, sql::Collation::Binary,
       "Interval { months: 1, days: 0, micros: 0 }", "Interval { months: 0, days: 31, micros: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The boolean selects the direction: true asks for MIN, false for MAX.
    EXPECT_EQ(outcome(aggregate_min_max(c.values, true, c.collation, nullptr)), c.min);
    EXPECT_EQ(outcome(aggregate_min_max(c.values, false, c.collation, nullptr)), c.max);
  }
}

// Values are compared by a normalised key, but the original first value is what stays in the
// result. Under Rtrim, 'x ' and 'x' share a key and 'x ' is kept with its space. The normalisation
// reaches into arrays: one day and 86400000000 micros make two arrays equal. NULLs collapse into
// one NULL here, unlike in COUNT(DISTINCT), which leaves them out.
TEST(AggregateValues, DistinctKeepsFirstOccurrencesUnderTheKeyForm) {
  struct Case {
    const char* what;
    std::vector<Value> values;
    sql::Collation collation;
    std::vector<Value> kept;
  };
  const Case cases[] = {
      {"nocase folds, NULL is one value", {T("a"), T("A"), N(), N()}, sql::Collation::NoCase, {T("a"), N()}},
      {"binary keeps both cases", {T("a"), T("A")}, sql::Collation::Binary, {T("a"), T("A")}},
      {"rtrim", {T("x "), T("x")}, sql::Collation::Rtrim, {T("x ")}},
      {"integer equals real", {I(1), R(1.0), I(2)}, sql::Collation::Binary, {I(1), I(2)}},
      {"1 month equals 30 days", {IV(1, 0, 0), IV(0, 30, 0)}, sql::Collation::Binary, {IV(1, 0, 0)}},
      {"arrays of intervals", {Value::array(std::vector<Value>{IV(0, 1, 0)}),
                               Value::array(std::vector<Value>{IV(0, 0, 86400000000)})},
       sql::Collation::Binary, {Value::array(std::vector<Value>{IV(0, 1, 0)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = distinct_values(c.values, c.collation, nullptr);
    ASSERT_TRUE(r.ok());
    // A size mismatch must end the test here, because the loop below indexes both lists by the
    // same i.
    ASSERT_EQ(r->size(), c.kept.size());
    // Debug text tells Integer(1) from Real(1.0) and 1 month from 30 days, so keeping the later of
    // two equal values would show up as a failure.
    for (std::size_t i = 0; i < c.kept.size(); ++i)
      EXPECT_EQ(sql::debug_string((*r)[i]), sql::debug_string(c.kept[i]));
  }
}

TEST(AggregateValues, TrippedTokenStopsEveryWalk) {
  std::vector<Value> values(1000, I(1));
  CancelToken token;
  token.cancel();
  const std::string stopped = "ERROR: " + sql::SqlError::interrupted().message();
  EXPECT_EQ(outcome(aggregate_count(values, &token)), stopped);
  EXPECT_EQ(outcome(aggregate_sum(values, &token)), stopped);
  EXPECT_EQ(outcome(aggregate_avg(values, &token)), stopped);
  EXPECT_EQ(outcome(aggregate_min_max(values, true, sql::Collation::Binary, &token)), stopped);
  // The result is a list rather than a single value, so this checks for failure without comparing
  // the message.
  EXPECT_FALSE(distinct_values(values, sql::Collation::Binary, &token).ok());
  // A token that exists but is not cancelled must leave the result alone: 1000 ones still sum to
  // 1000.
  CancelToken idle;
  EXPECT_EQ(outcome(aggregate_sum(values, &idle)), "Integer(1000)");
}

}  // namespace
}  // namespace viduvurar::exec
