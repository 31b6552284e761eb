/*
 * Checks the comparison functions for SQL values and pins down where they disagree on purpose.
 * compare_values treats NaN as equal to any number and rounds big integers when they meet a REAL,
 * so it cannot drive a sort by itself. compare_values_total settles those ties and, through
 * ValueLess, is what std::sort uses here. The remaining tests cover the field by field interval
 * ranking, unordered number comparison and text collations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "sql/types/compare.hpp"
#include "value_samples.hpp"

namespace viduvurar::sql {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value arr(std::initializer_list<Value> v) { return Value::array(std::vector<Value>(v)); }
Value vector_of(std::initializer_list<float> f) { return Value::vector(std::vector<float>(f)); }

// Reduces an ordering to -1, 0 or 1, so a table can state it as a number and the swapped
// comparison can be checked by negating it.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Different kinds order by kind, whatever their contents: the largest INTEGER is below the
// smallest TIME, and an empty TEXT is above a VECTOR or an ARRAY. INTEGER and REAL are the
// exception and compare by numeric value.
TEST(CompareValues, OrderAcrossAndWithinKinds) {
  struct Case {
    Value a, b;
    int expected;  // sign of compare_values(a, b)
  };
  // Intervals compare by length with a month of 30 days, and 2147483647 months exceed what 64 bits
  // of microseconds can hold, so the length needs a wider type. Arrays are decided by the first
  // differing element, then by length. Vectors compare their dimension first, so {9, 9} is below
  // {0, 0, 0}.
  const Case cases[] = {
      {Value(), Value::boolean(false), -1},
      {Value(), Value(), 0},
      {Value::boolean(false), Value::integer(0), -1},
      {Value::integer(std::numeric_limits<std::int64_t>::max()), Value::time(0), -1},
      {Value::timestamp(kTimestampPosInfinity), Value::interval(0, 0, -1), -1},
      {Value::text(""), vector_of({1}), 1},
      {Value::text(""), arr({}), 1},
      {Value::blob(""), Value::text("\xF4"), 1},
      {Value::integer(1), Value::real(1.0), 0},
      {Value::integer(2), Value::real(1.5), 1},
      {Value::real(-0.0), Value::real(0.0), 0},
      {Value::real(kNaN), Value::integer(5), 0},
      {Value::real(kNaN), Value::real(1.0), 0},
      {Value::real(kNaN), Value::real(kNaN), 0},
      {Value::integer((1LL << 53) + 1), Value::real(9007199254740992.0), 0},  // rounds to the REAL
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0), 0},
      {Value::interval(std::numeric_limits<std::int32_t>::max(), 0, 0),
       Value::interval(0, 0, kTimestampPosInfinity), 1},
      {arr({Value::integer(1), Value::integer(2)}),
       arr({Value::integer(1), Value::integer(2), Value::integer(0)}), -1},
      {arr({Value::integer(1), Value::integer(2)}),
       arr({Value::integer(1), Value::integer(1), Value::integer(9)}), 1},
      {arr({Value::interval(1, 0, 0)}), arr({Value::interval(0, 30, 0)}), 0},  // elements by compare_values
      {vector_of({9, 9}), vector_of({0, 0, 0}), -1},
      {vector_of({kNaN}), vector_of({1}), 1},
      {vector_of({-0.0f}), vector_of({0.0f}), -1},
      {Value::text("B"), Value::text("a"), -1},
      {Value::text("a"), Value::text("ab"), -1},
      {Value::date(kDateNegInfinity), Value::date(kDateNegInfinity + 1), -1},
      {Value::json("b"), Value::json("a"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.a) + " vs " + debug_string(c.b));
    EXPECT_EQ(sign(compare_values(c.a, c.b)), c.expected);
    // Swapping the arguments must flip the sign, which also makes each equal pair equal both ways.
    EXPECT_EQ(sign(compare_values(c.b, c.a)), -c.expected);
  }
}

TEST(CompareValues, RankOrdersIntervalsFieldByFieldAndNumbersCanBeUnordered) {
  // One month and 30 days are equal for compare_values, but here the month fields decide, 1
  // against 0.
  EXPECT_EQ(sign(rank_value_types(Value::interval(1, 0, 0), Value::interval(0, 30, 0))), 1);
  // 40 days are longer than one month, yet the result is -1: lists also rank intervals by fields,
  // with months first.
  EXPECT_EQ(sign(compare_value_lists(std::vector<Value>{Value::interval(0, 40, 0)},
                                     std::vector<Value>{Value::interval(1, 0, 0)})),
            -1);
  // compare_numbers reports NaN as unordered, where compare_values answers with equal.
  EXPECT_EQ(compare_numbers(Value::real(kNaN), Value::integer(1)), std::partial_ordering::unordered);
  EXPECT_EQ(compare_numbers(Value::integer(3), Value::real(2.5)), std::partial_ordering::greater);
}

TEST(CompareCollatedText, Collations) {
  struct Case {
    Collation collation;
    const char* a;
    const char* b;
    int expected;
  };
  // "_" comes before "A" under NoCase only because letters are folded to lower case: "_" is 0x5F
  // and "a" is 0x61, while "A" is 0x41. Rtrim ignores trailing blanks but not a tab. For these
  // texts IntervalLength orders bytes as Binary does.
  const Case cases[] = {
      {Collation::NoCase, "ABC", "abc", 0},
      {Collation::NoCase, "\xC3\x84", "\xC3\xA4", -1},  // accented letters are not folded
      {Collation::NoCase, "_", "A", -1},
      {Collation::NoCase, "ab", "AB c", -1},
      {Collation::Rtrim, "ab  ", "ab", 0},
      {Collation::Rtrim, "ab\t", "ab", 1},
      {Collation::Binary, "B", "a", -1},
      {Collation::IntervalLength, "B", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(compare_collated_text(c.collation, c.a, c.b)), c.expected);
    EXPECT_EQ(sign(compare_collated_text(c.collation, c.b, c.a)), -c.expected);
  }
}

// The sort order is a strict weak order that refines compare_values, so
// std::sort over NaNs and big integers next to REALs is safe and its result is
// in compare_values order.
TEST(CompareValuesTotal, IsAStrictWeakOrderRefiningCompareValues) {
  testing::ValueGen gen(7);
  std::vector<Value> values;
  // Numbers are drawn on purpose about half the time, because INTEGER next to REAL is where
  // compare_values loses transitivity.
  for (int i = 0; i < 300; ++i) {
    values.push_back(gen.pick(2) ? gen.of(gen.pick(2) ? ValueTag::Integer : ValueTag::Real) : gen.any());
  }
  for (const Value& a : values) {
    for (const Value& b : values) {
      const auto t = compare_values_total(a, b);
      // The loops also pair each value with itself, where the sign can equal its own negation only
      // if it is 0.
      EXPECT_EQ(sign(t), -sign(compare_values_total(b, a)));
      const int p = sign(compare_values(a, b));
      // When compare_values reports a tie, the total order is free to break it, so only decided
      // pairs are compared.
      if (p != 0) {
        EXPECT_EQ(sign(t), p) << debug_string(a) << " vs " << debug_string(b);
      }
    }
  }
  // Transitivity of the order and of its equivalence, on triples.
  for (std::size_t i = 0; i < 20000; ++i) {
    const Value& a = values[gen.pick(values.size())];
    const Value& b = values[gen.pick(values.size())];
    const Value& c = values[gen.pick(values.size())];
    if (compare_values_total(a, b) <= 0 && compare_values_total(b, c) <= 0) {
      EXPECT_LE(sign(compare_values_total(a, c)), 0)
          << debug_string(a) << " " << debug_string(b) << " " << debug_string(c);
    }
  }
  std::vector<Value> many;
  for (int i = 0; i < 20000; ++i) {
    many.push_back(gen.pick(3) == 0 ? Value::real(kNaN)
                   : gen.pick(2)    ? Value::real(gen.any_real())
                                    : Value::integer(gen.any_int()));
  }
  // std::sort has undefined behaviour unless the comparison is a strict weak order, which is why
  // the checks above come first.
  std::sort(many.begin(), many.end(), ValueLess{});
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_LE(sign(compare_values(many[i - 1], many[i])), 0);
  // The adjacent check above cannot place a NaN, which ties with any number, so its position at
  // the end is tested separately.
  EXPECT_TRUE(std::isnan(many.back().as_real()));
  EXPECT_EQ(sign(compare_values_total(Value::real(kInf), Value::real(kNaN))), -1);
  // compare_values rounds 2^53 + 1 to the REAL and reports a tie. The total order compares exactly
  // and puts the integer above.
  EXPECT_EQ(sign(compare_values_total(Value::integer((1LL << 53) + 1), Value::real(9007199254740992.0))), 1);
}

}  // namespace
}  // namespace viduvurar::sql
