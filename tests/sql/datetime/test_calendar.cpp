/*
 * Runs the calendar functions through tables of calls, each row holding a function, its arguments
 * and the expected text. The first table builds dates, times and timestamps from numbers; the
 * second covers justifying intervals, Julian days, epoch seconds and finiteness. Results pass
 * through describe, so values and error messages are compared the same way. Age is tested apart
 * from the tables because it also needs a DateTimeEnv for the clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "datetime_test_util.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/clock.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

using Fn = Result<Value, SqlError> (*)(std::span<const Value>);

// One table row. fn must have the plain span signature, and expected comes from expect_ok or
// expect_err so that it matches what describe produces.
struct Call {
  Fn fn;
  std::vector<Value> args;
  std::string expected;
};

// The SQL type matters here: an INTEGER where REAL is needed, or the reverse, can change the
// result or raise a type mismatch.
Value i(std::int64_t v) { return Value::integer(v); }
Value r(double v) { return Value::real(v); }

// Out-of-range fields must be reported with the numbers as given, even INT64_MIN, so they have to
// be checked before any narrowing.
TEST(CalendarFunctions, ConstructionFromNumbers) {
  // Negative years are BC, so -1 is stored as year 0, -44 as -43, and 0 itself is refused. 1900 is
  // not a leap year but 2000 is. A NULL wins even over a wrongly typed argument beside it. Seconds
  // are rounded to microseconds with ties to even: 0.5 gives 0, while 1.5 and 2.5 both give 2.
  // 24:00:00 is allowed, and 24:00:00.0000004 rounds to it; in a timestamp it becomes the next
  // midnight. Year 5,000,000 fits a date but not a timestamp.
  const Call cases[] = {
      {eval_make_date, {i(-1), i(1), i(1)}, expect_ok(date(0, 1, 1))},
      {eval_make_date,
       {i(0), i(1), i(1)},
       expect_err("invalid DATE literal: make_date: date field value out of range: 0-1-1")},
      {eval_make_date, {i(2024), i(2), i(29)}, expect_ok(date(2024, 2, 29))},
      {eval_make_date, {i(2000), i(2), i(29)}, expect_ok(date(2000, 2, 29))},
      {eval_make_date,
       {i(2023), i(2), i(29)},
       expect_err("invalid DATE literal: make_date: date field value out of range: 2023-2-29")},
      {eval_make_date,
       {i(1900), i(2), i(29)},
       expect_err("invalid DATE literal: make_date: date field value out of range: 1900-2-29")},
      {eval_make_date,
       {i(2024), i(-1), i(1)},
       expect_err("invalid DATE literal: make_date: date field value out of range: 2024--1-1")},
      {eval_make_date,
       {i(2024), i(256), i(1)},
       expect_err("invalid DATE literal: make_date: date field value out of range: 2024-256-1")},
      {eval_make_date,
       {i(INT64_MIN), i(1), i(1)},
       expect_err(
           "invalid DATE literal: make_date: date field value out of range: -9223372036854775808-1-1")},
      {eval_make_date,
       {i(6'000'000), i(1), i(1)},
       expect_err("invalid DATE literal: make_date: date field value out of range: 6000000-1-1")},
      {eval_make_date,
       {text("2024"), i(1), i(1)},
       expect_err("type mismatch: expected INTEGER (MAKE_DATE year), got TEXT")},
      {eval_make_date, {i(2024), Value::null(), text("x")}, expect_ok(Value::null())},
      {eval_make_time, {i(24), i(0), i(0)}, expect_ok(Value::time(kTimeMax))},
      {eval_make_time, {i(23), i(59), i(60)}, expect_ok(Value::time(kTimeMax))},
      {eval_make_time, {i(24), i(0), r(0.0000004)}, expect_ok(Value::time(kTimeMax))},
      {eval_make_time,
       {i(24), i(0), i(1)},
       expect_err("invalid TIME literal: make_time: time field value out of range: 24:0:1")},
      {eval_make_time,
       {i(-1), i(0), i(0)},
       expect_err("invalid TIME literal: make_time: time field value out of range: -1:0:0")},
      {eval_make_time,
       {i(0), i(0), r(-0.5)},
       expect_err("invalid TIME literal: make_time: time field value out of range: 0:0:-0.5")},
      {eval_make_time, {i(0), i(0), r(0.0000005)}, expect_ok(Value::time(0))},
      {eval_make_time, {i(0), i(0), r(0.0000025)}, expect_ok(Value::time(2))},
      {eval_make_time, {i(0), i(0), r(0.0000015)}, expect_ok(Value::time(2))},
      {eval_make_time, {i(1), i(2), r(3.5)}, expect_ok(tod(1, 2, 3, 500'000))},
      {eval_make_time,
       {i(0), i(0), text("1")},
       expect_err("type mismatch: expected numeric seconds, got TEXT")},
      {eval_make_time,
       {i(0), r(1.0), i(0)},
       expect_err("type mismatch: expected INTEGER (MAKE_TIME minute), got REAL")},
      {eval_make_timestamp, {i(2024), i(1), i(31), i(24), i(0), i(0)}, expect_ok(ts(2024, 2, 1))},
      {eval_make_timestamp,
       {i(-44), i(3), i(15), i(12), i(30), r(1.25)},
       expect_ok(ts(-43, 3, 15, 12, 30, 1, 250'000))},
      {eval_make_timestamp,
       {i(2024), i(13), i(1), i(0), i(0), i(0)},
       expect_err("invalid DATE literal: make_timestamp: date field value out of range: 2024-13-1")},
      {eval_make_timestamp,
       {i(2024), i(1), i(1), i(0), text("0"), i(0)},
       expect_err("type mismatch: expected INTEGER (MAKE_TIMESTAMP min), got TEXT")},
      {eval_make_timestamp,
       {i(2024), i(1), i(1), i(0), i(60), i(0)},
       expect_err("invalid TIME literal: make_timestamp: time field value out of range: 0:60:0")},
      {eval_make_timestamp,
       {i(5'000'000), i(1), i(1), i(0), i(0), i(0)},
       expect_err("invalid value: timestamp out of range")},
  };
  // The argument vector converts to a span that is only valid while the row lives, which covers
  // the call.
  for (const Call& c : cases) EXPECT_EQ(describe(c.fn(c.args)), c.expected) << c.expected;
}

TEST(CalendarFunctions, AgeJustifyJuliandayUnixepochIsfinite) {
  // Justifying takes 30 days as a month and 24 hours as a day, then gives the fields it adjusts
  // one sign: -1 month plus 1 hour becomes -29 days -23 hours. 65 days 25 hours becomes 66 days 1
  // hour, then 2 months 6 days 1 hour. The hours form leaves months alone, and the days form
  // leaves microseconds alone. Epoch seconds are cut toward zero, so -0.5 gives 0, not -1; the
  // subsecond words ignore case, and a non-text modifier has no effect.
  const Call cases[] = {
      {eval_justify_interval, {iv(1, -1, 0)}, expect_ok(iv(0, 29, 0))},
      {eval_justify_interval, {iv(0, 65, 25 * kHour)}, expect_ok(iv(2, 6, kHour))},
      {eval_justify_interval, {iv(-1, 0, kHour)}, expect_ok(iv(0, -29, -23 * kHour))},
      {eval_justify_interval, {iv(INT32_MAX, 30, 0)}, expect_err("invalid value: interval out of range")},
      {eval_justify_hours, {iv(0, -1, 25 * kHour)}, expect_ok(iv(0, 0, kHour))},
      {eval_justify_hours, {iv(3, 1, -kHour)}, expect_ok(iv(3, 0, 23 * kHour))},
      {eval_justify_hours,
       {iv(0, INT32_MAX, kMicrosPerDay)},
       expect_err("invalid value: interval out of range")},
      {eval_justify_days, {iv(0, 65, 0)}, expect_ok(iv(2, 5, 0))},
      {eval_justify_days, {iv(1, -5, 7)}, expect_ok(iv(0, 25, 7))},
      {eval_justify_days, {iv(INT32_MAX, 30, 0)}, expect_err("invalid value: interval out of range")},
      {eval_justify_days, {i(5)}, expect_err("type mismatch: expected INTERVAL, got INTEGER")},
      {eval_julianday, {date(1970, 1, 1)}, expect_ok(r(2440587.5))},
      {eval_julianday, {ts(1969, 12, 31, 12)}, expect_ok(r(2440587.0))},
      {eval_julianday,
       {Value::timestamp(kTimestampPosInfinity)},
       expect_err("invalid value: JULIANDAY is not defined for infinite timestamps")},
      {eval_julianday,
       {text("2024-01-01")},
       expect_err("type mismatch: expected TIMESTAMP or DATE, got TEXT")},
      {eval_unixepoch, {ts(1970, 1, 1, 0, 0, 1, 500'000), text("SubSec")}, expect_ok(r(1.5))},
      {eval_unixepoch, {ts(1970, 1, 1, 0, 0, 1, 500'000), text("subsecond")}, expect_ok(r(1.5))},
      {eval_unixepoch, {ts(1970, 1, 1, 0, 0, 1, 500'000)}, expect_ok(i(1))},
      {eval_unixepoch, {ts(1970, 1, 1, 0, 0, 1, 500'000), i(1)}, expect_ok(i(1))},
      {eval_unixepoch, {Value::timestamp(-500'000)}, expect_ok(i(0))},
      {eval_unixepoch,
       {Value::date(kDateNegInfinity)},
       expect_err("invalid value: UNIXEPOCH is not defined for infinite timestamps")},
      {eval_isfinite, {Value::date(kDatePosInfinity)}, expect_ok(Value::boolean(false))},
      {eval_isfinite, {Value::timestamp(kTimestampNegInfinity)}, expect_ok(Value::boolean(false))},
      {eval_isfinite, {Value::timestamp(0)}, expect_ok(Value::boolean(true))},
      {eval_isfinite, {i(5)}, expect_ok(Value::boolean(true))},
      {eval_isfinite, {Value::null()}, expect_ok(Value::null())},
  };
  for (const Call& c : cases) EXPECT_EQ(describe(c.fn(c.args)), c.expected) << c.expected;

  // The clock stands at 15:00 so that a one-argument age measured from the current instant, not
  // from midnight, would show 15 extra hours.
  const DateTimeEnv env{ts_micros(2024, 3, 31, 15), std::nullopt, std::nullopt};
  const auto age = [&](std::vector<Value> args) { return describe(eval_age(args, env)); };
  // 29 February to 29 March is one month, and two days remain to the 31st.
  EXPECT_EQ(age({ts(2024, 3, 31), ts(2024, 2, 29)}), expect_ok(iv(1, 2, 0)));
  // Reversing the operands negates each field; it does not borrow afresh from another month.
  EXPECT_EQ(age({ts(2024, 2, 29), ts(2024, 3, 31)}), expect_ok(iv(-1, -2, 0)));
  // The calendar day differs by one, but less than 24 hours have passed, so the day is borrowed
  // back into hours.
  EXPECT_EQ(age({ts(2024, 1, 2, 1), ts(2024, 1, 1, 2)}), expect_ok(iv(0, 0, 23 * kHour)));
  // Field by field this is 14 months and -30 days. Borrowing a 31-day month gives 13 months 1 day;
  // borrowing February's 29 days would leave the day count at -1.
  EXPECT_EQ(age({date(2024, 3, 1), date(2023, 1, 31)}), expect_ok(iv(13, 1, 0)));
  EXPECT_EQ(age({Value::timestamp(kTimestampPosInfinity), ts(2024, 1, 1)}),
            expect_err("invalid value: cannot subtract infinite timestamps"));
  // One argument: measured from the start of the local today (2024-03-31).
  EXPECT_EQ(age({date(2024, 2, 29)}), expect_ok(iv(1, 2, 0)));
  EXPECT_EQ(age({Value::null()}), expect_ok(Value::null()));
}

}  // namespace
}  // namespace viduvurar::sql
