/*
 * Checks interval arithmetic first, then the arithmetic that mixes intervals with times, dates and
 * timestamps. Results and errors are both turned into text by describe, so one string comparison
 * covers either outcome. The edge cases centre on three things: which field a fraction or
 * remainder lands in, how the infinite sentinels behave, and that a sum leaving its range is
 * reported instead of wrapping. Several functions return raw counts, which is why some
 * expectations are built with std::to_string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datetime_test_util.hpp"
#include "sql/datetime/arith.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

TEST(IntervalArithmetic, ScalingCarriesFractionsDownAndRefusesOverflow) {
  struct Case {
    Interval in;
    double factor;
    bool divide;
    std::string expected;
  };
  // Fractions move to the next smaller field, with a month taken as 30 days: 1 month * 1.5 is 1
  // month 15 days, and 1 day / 3 is 8 hours. Both signs of zero count as division by zero, while
  // dividing by infinity gives the zero interval. A zero interval times infinity stays zero,
  // although 0 * infinity is NaN in floating point; a nonzero one is out of range.
  const Case cases[] = {
      {{1, 0, 0}, 1.5, false, expect_ok(iv(1, 15, 0))},
      {{0, 1, 0}, 3, true, expect_ok(iv(0, 0, 8 * kHour))},
      {{1, 0, 0}, 3, true, expect_ok(iv(0, 10, 0))},
      {{0, 1, 0}, 1.5, false, expect_ok(iv(0, 1, 12 * kHour))},
      {{1, 1, 0}, 0.5, false, expect_ok(iv(0, 15, 12 * kHour))},
      {{0, 10, 0}, 0.0, true, expect_err("division by zero")},
      {{0, 10, 0}, -0.0, true, expect_err("division by zero")},
      {{0, 10, 0}, kInf, true, expect_ok(iv(0, 0, 0))},
      {{0, 10, 0}, kInf, false, expect_err("invalid value: interval out of range")},
      {{0, 0, 0}, -kInf, false, expect_ok(iv(0, 0, 0))},
      {{0, 10, 0}, std::nan(""), false, expect_err("invalid value: interval out of range")},
      {{INT32_MAX, 0, 0}, 2.0, false, expect_err("invalid value: interval out of range")},
      {{0, 0, INT64_MAX}, 2.0, false, expect_err("invalid value: interval out of range")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(interval_mul_div(c.in, c.factor, c.divide)), c.expected)
        << c.in.months << " " << c.in.days << " " << c.in.micros << (c.divide ? " / " : " * ") << c.factor;
  }
}

TEST(IntervalArithmetic, FieldwiseSumsProductsAndNegationAreChecked) {
  const std::string overflow = expect_err("invalid value: interval out of range");
  EXPECT_EQ(describe(interval_add({1, 2, 3}, {-4, 5, -6})), expect_ok(iv(-3, 7, -3)));
  EXPECT_EQ(describe(interval_add({INT32_MAX, 0, 0}, {1, 0, 0})), overflow);
  EXPECT_EQ(describe(interval_sub({0, INT32_MIN, 0}, {0, 1, 0})), overflow);
  EXPECT_EQ(describe(interval_sub({0, 0, 5}, {0, 0, 7})), expect_ok(iv(0, 0, -2)));
  // The smallest value of a signed field has no positive counterpart, so negating it must fail
  // rather than wrap.
  EXPECT_EQ(describe(interval_negate({INT32_MIN, 0, 0})), overflow);
  EXPECT_EQ(describe(interval_negate({0, 0, INT64_MIN})), overflow);
  EXPECT_EQ(describe(interval_negate({1, -2, 3})), expect_ok(iv(-1, 2, -3)));
  EXPECT_EQ(describe(interval_mul_int({INT32_MAX, 0, 0}, 2)), overflow);
  EXPECT_EQ(describe(interval_mul_int({2, 3, 4}, -3)), expect_ok(iv(-6, -9, -12)));
  // Fields are not carried into each other.
  EXPECT_EQ(describe(interval_mul_int({0, 20, 20 * kHour}, 2)), expect_ok(iv(0, 40, 40 * kHour)));
}

TEST(TemporalArithmetic, TimesWrapDatesMoveAndTimestampsFollowTheCalendar) {
  const std::int64_t h23 = 23 * kHour, h1 = kHour;
  EXPECT_EQ(describe(time_plus_interval(h23, {0, 0, 2 * kHour})), std::to_string(h1));
  EXPECT_EQ(describe(time_plus_interval(h1, {0, 0, -2 * kHour})), std::to_string(h23));
  // In C++ the remainder of a negative number is negative or zero. Adding a day and reducing again
  // brings the expected value into 0 up to, but not including, one day.
  EXPECT_EQ(describe(time_plus_interval(0, {0, 0, INT64_MIN})),
            std::to_string(((INT64_MIN % kMicrosPerDay) + kMicrosPerDay) % kMicrosPerDay));
  EXPECT_EQ(describe(time_plus_interval(10 * kHour, {0, 1, 0})),
            expect_err("invalid value: cannot add month/day interval to TIME"));
  // Unlike adding to a time, a difference does not wrap: 10:00 minus 12:00 is minus two hours.
  EXPECT_EQ(time_minus_time(10 * kHour, 12 * kHour), (Interval{0, 0, -2 * kHour}));

  EXPECT_EQ(describe(date_minus_date(day_of(2024, 3, 1), day_of(2024, 2, 1))), "29");
  EXPECT_EQ(describe(date_minus_date(kDatePosInfinity, day_of(2024, 1, 1))),
            expect_err("invalid value: cannot subtract infinite dates"));
  // An infinite date absorbs the shift, while the next two checks start one day inside the
  // sentinels and must not land on them by ordinary arithmetic.
  EXPECT_EQ(describe(date_plus_days(kDatePosInfinity, 1)), std::to_string(kDatePosInfinity));
  EXPECT_EQ(describe(date_plus_days(kDatePosInfinity - 1, 1)),
            expect_err("invalid value: date out of range"));
  EXPECT_EQ(describe(date_minus_days(kDateNegInfinity + 1, 1)),
            expect_err("invalid value: date out of range"));
  // The day count is 64 bits wide. Cut to 32 bits first, INT64_MAX would become -1 and pass as the
  // day before.
  EXPECT_EQ(describe(date_plus_days(0, INT64_MAX)), expect_err("invalid value: date out of range"));

  const std::int64_t jan31 = ts_micros(2024, 1, 31, 10);
  struct Case {
    std::int64_t ts;
    Interval add;
    std::string expected;
  };
  // Months are applied to the calendar and the day is clamped: 31 January plus 13 months is 28
  // February 2025. An infinite timestamp stays as it is, but one microsecond added just below it
  // is an error, since the sum would equal the sentinel.
  const Case cases[] = {
      {jan31, {1, 0, 0}, expect_ok(ts(2024, 2, 29, 10))},
      {jan31, {13, 0, 0}, expect_ok(ts(2025, 2, 28, 10))},
      {jan31, {-1, 0, 0}, expect_ok(ts(2023, 12, 31, 10))},
      {ts_micros(1969, 12, 31, 23), {0, 1, kHour}, expect_ok(ts(1970, 1, 2, 0))},
      {kTimestampPosInfinity, {0, 1, 0}, expect_ok(Value::timestamp(kTimestampPosInfinity))},
      {kTimestampPosInfinity - 1, {0, 0, 1}, expect_err("invalid value: timestamp out of range")},
      {INT64_MAX - kMicrosPerDay, {0, 2, 0}, expect_err("invalid value: timestamp out of range")},
  };
  for (const Case& c : cases) {
    const auto r = timestamp_plus_interval(c.ts, c.add);
    // describe would print a successful result as a bare number, so it is wrapped as a timestamp
    // to match expect_ok; errors still go through describe.
    EXPECT_EQ(r ? debug_string(Value::timestamp(*r)) : describe(r), c.expected) << c.ts;
  }
  // A signed 64-bit count of microseconds holds 106,751,991 whole days, so this is the first day
  // number whose midnight overflows.
  EXPECT_EQ(describe(date_plus_interval(106'751'992, {0, 0, 0})),
            expect_err("invalid value: date out of range for timestamp"));
  EXPECT_EQ(describe(date_plus_interval(day_of(2024, 1, 31), {1, 0, kHour})),
            std::to_string(ts_micros(2024, 2, 29, 1)));

  EXPECT_EQ(
      describe(timestamp_minus_timestamp(ts_micros(2024, 3, 2), ts_micros(2024, 3, 1, 0, 0, 0, 500'000))),
      expect_ok(iv(0, 0, 23 * kHour + 59 * kMinute + 59 * kSecond + 500'000)));
  // Swapping the operands negates the result: it stays at zero days with negative microseconds,
  // not minus one day plus a remainder.
  EXPECT_EQ(
      describe(timestamp_minus_timestamp(ts_micros(2024, 3, 1, 0, 0, 0, 500'000), ts_micros(2024, 3, 2))),
      expect_ok(iv(0, 0, -(23 * kHour + 59 * kMinute + 59 * kSecond + 500'000))));
  EXPECT_EQ(describe(timestamp_minus_timestamp(ts_micros(2024, 3, 3, 1), ts_micros(2024, 3, 1))),
            expect_ok(iv(0, 2, kHour)));
  EXPECT_EQ(describe(timestamp_minus_timestamp(kTimestampPosInfinity, ts_micros(2024, 1, 1))),
            expect_err("invalid value: cannot subtract infinite timestamps"));
  // The difference is INT64_MAX + 4, so the subtraction itself has to be checked.
  EXPECT_EQ(describe(timestamp_minus_timestamp(INT64_MAX - 1, -5)),
            expect_err("invalid value: interval out of range"));
}

}  // namespace
}  // namespace viduvurar::sql
