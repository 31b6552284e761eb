/*
 * Checks field extraction, truncation and binning of temporal values through tables of calls. Each
 * row holds the SQL arguments in order and the text that describe must produce, so value, result
 * type and error message are tested together. The rows concentrate on places where the rules
 * change: negative instants, year 0 and earlier, ISO weeks, infinities, NULLs, zone changes, and
 * the order in which arguments are checked.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "datetime_test_util.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/extract.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

// One row shared by the three tables below. The loops print args[0] and args[1] or args[1] alone
// when a row fails, so a row needs at least two arguments even if the call under test would fail
// earlier.
struct FieldCall {
  std::vector<Value> args;
  std::string expected;
};

// The number type is part of the result. For instants and times, epoch and second give an integer
// when there is no fraction and a real otherwise: 1 s gives 1, 1.5 s gives 1.5. Milliseconds of a
// TIME is real even for a whole 1000, and so is the epoch of an interval, where twelve months
// count as 365.25 days. Changing a type breaks a row even if the number stays equal.
TEST(Extract, FieldsByKindWithTheirIntegerOrRealResults) {
  // Microseconds covers the seconds field alone: 00:01:02.5 gives 2'500'000, without the minute.
  // Interval parts cut toward zero, so -14 months is year -1 and month -2. Year 0 is 1 BC and
  // reads as year -1 and century -1, while decade is a floored division by ten, giving 0 for year
  // 0 and -1 for year -1. 2021-01-01 still belongs to ISO week 53 of 2020. For infinity, year and
  // epoch are infinite, month is NULL, yet an unknown field is still refused. A NULL argument wins
  // over a type error.
  const FieldCall cases[] = {
      {{text("epoch"), ts(1970, 1, 1, 0, 0, 1, 500'000)}, expect_ok(Value::real(1.5))},
      {{text("epoch"), ts(1970, 1, 1, 0, 0, 1)}, expect_ok(Value::integer(1))},
      {{text("EPOCH"), Value::timestamp(-1)}, expect_ok(Value::real(-0.000001))},
      {{text("milliseconds"), tod(0, 0, 1)}, expect_ok(Value::real(1000))},
      {{text("microseconds"), tod(0, 1, 2, 500'000)}, expect_ok(Value::integer(2'500'000))},
      {{text("hour"), Value::time(kTimeMax)}, expect_ok(Value::integer(24))},
      {{text("second"), tod(0, 0, 7)}, expect_ok(Value::integer(7))},
      {{text("second"), tod(0, 0, 7, 250'000)}, expect_ok(Value::real(7.25))},
      {{text("day"), tod(1)}, expect_err("invalid EXTRACT field: day from TIME")},
      {{text("second"), iv(0, 0, -1'500'000)}, expect_ok(Value::real(-1.5))},
      {{text("epoch"), iv(12, 0, 0)}, expect_ok(Value::real(365.25 * 86400))},
      {{text("month"), iv(-14, 0, 0)}, expect_ok(Value::integer(-2))},
      {{text("year"), iv(-14, 0, 0)}, expect_ok(Value::integer(-1))},
      {{text("minute"), iv(0, 0, 2 * kHour + 5 * kMinute)}, expect_ok(Value::integer(5))},
      {{text("milliseconds"), iv(0, 0, 1)}, expect_err("invalid EXTRACT field: milliseconds from INTERVAL")},
      {{text("julian"), date(1970, 1, 1)}, expect_ok(Value::integer(2440588))},
      {{text("julian"), ts(1970, 1, 1, 12)}, expect_ok(Value::real(2440588.5))},
      {{text("dow"), date(1970, 1, 1)}, expect_ok(Value::integer(4))},
      {{text("isodow"), date(2024, 1, 7)}, expect_ok(Value::integer(7))},
      {{text("week"), date(2021, 1, 1)}, expect_ok(Value::integer(53))},
      {{text("isoyear"), date(2021, 1, 1)}, expect_ok(Value::integer(2020))},
      {{text("week"), date(2024, 12, 30)}, expect_ok(Value::integer(1))},
      {{text("doy"), date(2024, 12, 31)}, expect_ok(Value::integer(366))},
      {{text("quarter"), date(2024, 5, 17)}, expect_ok(Value::integer(2))},
      {{text("year"), date(0, 1, 1)}, expect_ok(Value::integer(-1))},
      {{text("century"), date(0, 1, 1)}, expect_ok(Value::integer(-1))},
      {{text("decade"), date(0, 1, 1)}, expect_ok(Value::integer(0))},
      {{text("decade"), date(-1, 1, 1)}, expect_ok(Value::integer(-1))},
      {{text("century"), date(2000, 12, 31)}, expect_ok(Value::integer(20))},
      {{text("millennium"), date(2001, 1, 1)}, expect_ok(Value::integer(3))},
      {{text("epoch"), date(1970, 1, 2)}, expect_ok(Value::integer(86400))},
      {{text("hour"), date(2024, 1, 1)}, expect_ok(Value::integer(0))},
      {{text("DAY"), ts(2024, 2, 29, 23)}, expect_ok(Value::integer(29))},
      {{text("days"), ts(2024, 2, 29, 23)}, expect_err("invalid EXTRACT field: days from TIMESTAMP")},
      {{text("hour"), ts(1969, 12, 31, 23, 30)}, expect_ok(Value::integer(23))},
      {{text("year"), Value::timestamp(kTimestampPosInfinity)}, expect_ok(Value::real(kInf))},
      {{text("epoch"), Value::date(kDateNegInfinity)}, expect_ok(Value::real(-kInf))},
      {{text("month"), Value::timestamp(kTimestampPosInfinity)}, expect_ok(Value::null())},
      {{text("foo"), Value::timestamp(kTimestampPosInfinity)},
       expect_err("invalid EXTRACT field: foo from TIMESTAMP")},
      {{text("day"), Value::integer(5)}, expect_err("type mismatch: expected temporal type, got INTEGER")},
      {{Value::integer(1), date(2024, 1, 1)},
       expect_err("type mismatch: expected TEXT field name, got INTEGER")},
      {{Value::null(), Value::integer(5)}, expect_ok(Value::null())},
      {{text("day"), Value::null()}, expect_ok(Value::null())},
  };
  for (const FieldCall& c : cases) {
    EXPECT_EQ(describe(eval_extract(c.args)), c.expected)
        << debug_string(c.args[0]) << " " << debug_string(c.args[1]);
  }
}

// Finite values are cut down to the start of the unit, except intervals, whose parts are cut
// toward zero. The result keeps the kind of its input, so an hour unit leaves a DATE unchanged.
TEST(DateTrunc, UnitsByKindInfinitiesAndZones) {
  const Value inf_ts = Value::timestamp(kTimestampPosInfinity);
  // Centuries and millennia start in years ending in 1: 2000 falls back to 1901, and year 0 to
  // -99. Decades floor, so -5 gives -10. An infinite value is returned before the unit is looked
  // at, which is why bogus passes there and fails for finite values. For the interval rows, -13
  // months becomes -12 and minus 1 h 1 min becomes minus 1 h. With a zone the cut is made in local
  // time: 23:50 UTC is 05:20 at +05:30, cut to 05:00, which is 23:30 UTC. In New York both inputs
  // lie after that day's clock change, so midnight needs its own offset, not the input's.
  const FieldCall cases[] = {
      {{text("week"), date(1970, 1, 1)}, expect_ok(date(1969, 12, 29))},
      {{text("century"), date(2000, 6, 1)}, expect_ok(date(1901, 1, 1))},
      {{text("century"), date(2001, 1, 1)}, expect_ok(date(2001, 1, 1))},
      {{text("century"), date(0, 6, 1)}, expect_ok(date(-99, 1, 1))},
      {{text("millennium"), date(2024, 6, 1)}, expect_ok(date(2001, 1, 1))},
      {{text("decade"), date(-5, 6, 1)}, expect_ok(date(-10, 1, 1))},
      {{text("quarter"), date(2024, 5, 17)}, expect_ok(date(2024, 4, 1))},
      {{text("Month"), date(2024, 5, 17)}, expect_ok(date(2024, 5, 1))},
      {{text("hour"), date(2024, 5, 17)}, expect_ok(date(2024, 5, 17))},
      {{text("bogus"), Value::date(kDatePosInfinity)}, expect_ok(Value::date(kDatePosInfinity))},
      {{text("bogus"), inf_ts}, expect_ok(inf_ts)},
      {{text("bogus"), tod(1)}, expect_err("invalid DATE_TRUNC unit: bogus is invalid for TIME")},
      {{text("bogus"), date(2024, 1, 1)}, expect_err("invalid DATE_TRUNC unit: bogus")},
      {{text("bogus"), ts(2024, 1, 1)}, expect_err("invalid DATE_TRUNC unit: bogus")},
      {{text("minute"), tod(10, 17, 59, 999)}, expect_ok(tod(10, 17))},
      {{text("hour"), ts(1969, 12, 31, 23, 59)}, expect_ok(ts(1969, 12, 31, 23))},
      {{text("week"), ts(2024, 5, 17, 13)}, expect_ok(ts(2024, 5, 13))},
      {{text("week"), iv(0, 10, 0)}, expect_err("invalid DATE_TRUNC unit: week")},
      {{text("year"), iv(-13, 5, 0)}, expect_ok(iv(-12, 0, 0))},
      {{text("hour"), iv(1, 2, -(kHour + kMinute))}, expect_ok(iv(1, 2, -kHour))},
      {{text("day"), Value::null()}, expect_ok(Value::null())},
      {{text("day"), Value::integer(1)}, expect_err("type mismatch: expected temporal type, got INTEGER")},
      {{Value::integer(1), ts(2024, 1, 1)},
       expect_err("type mismatch: expected TEXT unit name, got INTEGER")},
      // The zone form: a NULL zone or UTC behaves like the plain form.
      {{text("day"), ts(2024, 1, 1, 23), Value::null()}, expect_ok(ts(2024, 1, 1))},
      {{text("day"), ts(2024, 1, 1, 23), text("Utc")}, expect_ok(ts(2024, 1, 1))},
      // 23:00 UTC is the next day in Kolkata; its midnight is 18:30 UTC.
      {{text("day"), ts(2024, 1, 1, 23), text("Asia/Kolkata")}, expect_ok(ts(2024, 1, 1, 18, 30))},
      {{text("hour"), ts(2024, 1, 1, 23, 50), text("+05:30")}, expect_ok(ts(2024, 1, 1, 23, 30))},
      // Midnight of the day DST starts in New York, and the day after the clocks went back.
      {{text("day"), ts(2024, 3, 10, 12), text("America/New_York")}, expect_ok(ts(2024, 3, 10, 5))},
      {{text("day"), ts(2024, 11, 3, 12), text("America/New_York")}, expect_ok(ts(2024, 11, 3, 4))},
      {{text("day"), inf_ts, text("Europe/Paris")}, expect_ok(inf_ts)},
      {{text("day"), ts(2024, 1, 1), text("gmt-3")},
       expect_err("invalid timezone: gmt-3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a "
                  "named zone")},
      {{text("day"), Value::timestamp(kCalendarMaxMicros + 1), text("Europe/Paris")},
       "error: invalid value: ts: instant 253402207200000001 is outside the supported range "
       "-377705023201000000..=253402207200000000 microseconds"},
  };
  for (const FieldCall& c : cases) {
    EXPECT_EQ(describe(eval_date_trunc(c.args)), c.expected)
        << debug_string(c.args[0]) << " " << debug_string(c.args[1]);
  }
}

// The result is the start of the bin that holds the source, with bins laid out in both directions
// from the origin. Stride, source and origin are passed in that order.
TEST(DateBin, BinsDownwardFromTheOriginAndChecksItsArguments) {
  const Value source = ts(2020, 2, 11, 15, 44, 17);
  const Value stride = iv(0, 0, 15 * kMinute);
  // From an origin at 00:02:30, 15-minute bins start at 02:30, 17:30, 32:30 and 47:30 past the
  // hour, so 15:44:17 falls to 15:32:30. An origin in 2030 gives the same answer because the
  // division floors instead of cutting toward zero. Days count as 24 hours, so one day minus
  // kMicrosPerDay is a zero stride and refused. An infinite source is passed through, but an
  // infinite origin is an error. Just above negative infinity, the three-hour bin would start
  // below the representable range, which must be reported.
  const FieldCall cases[] = {
      {{stride, source, ts(2001, 1, 1)}, expect_ok(ts(2020, 2, 11, 15, 30))},
      {{stride, source, ts(2001, 1, 1, 0, 2, 30)}, expect_ok(ts(2020, 2, 11, 15, 32, 30))},
      {{stride, source, ts(2030, 1, 1, 0, 2, 30)}, expect_ok(ts(2020, 2, 11, 15, 32, 30))},
      {{iv(0, 1, 0), ts(1969, 12, 31, 5), ts(1970, 1, 1)}, expect_ok(ts(1969, 12, 31))},
      {{iv(1, 0, 0), source, ts(2001, 1, 1)},
       expect_err("unsupported: DATE_BIN stride cannot contain months or years")},
      {{iv(0, 0, -5 * kMinute), source, ts(2001, 1, 1)},
       expect_err("invalid value: DATE_BIN stride must be positive")},
      {{iv(0, 1, -kMicrosPerDay), source, ts(2001, 1, 1)},
       expect_err("invalid value: DATE_BIN stride must be positive")},
      {{Value::integer(5), source, ts(2001, 1, 1)},
       expect_err("type mismatch: expected INTERVAL stride, got INTEGER")},
      {{stride, date(2020, 1, 1), ts(2001, 1, 1)},
       expect_err("type mismatch: expected TIMESTAMP, TIMESTAMP, got DATE, TIMESTAMP")},
      {{stride, Value::timestamp(kTimestampNegInfinity), ts(2001, 1, 1)},
       expect_ok(Value::timestamp(kTimestampNegInfinity))},
      {{stride, source, Value::timestamp(kTimestampPosInfinity)},
       expect_err("invalid value: DATE_BIN origin must be finite")},
      {{iv(0, 0, 3 * kHour), Value::timestamp(kTimestampNegInfinity + 1), Value::timestamp(0)},
       expect_err("invalid value: DATE_BIN result is out of timestamp range")},
      {{stride, Value::null(), ts(2001, 1, 1)}, expect_ok(Value::null())},
  };
  for (const FieldCall& c : cases)
    EXPECT_EQ(describe(eval_date_bin(c.args)), c.expected) << debug_string(c.args[1]);
}

}  // namespace
}  // namespace viduvurar::sql
