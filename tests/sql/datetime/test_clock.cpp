/*
 * Pins the clock functions, precision rounding, the date, time and datetime conversions and
 * MAKE_INTERVAL to exact results. A small helper builds an environment with a fixed instant and
 * zone, the evaluators run against it, and describe turns each value or error into text, so
 * successes and failures are compared in the same way. One test leaves the environment without a
 * clock and brackets the results between two readings of the system clock instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include "datetime_test_util.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/clock.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

// The two instants differ by five seconds so that a test can tell which one a function read:
// eval_now must give clock, eval_statement_timestamp must give clock plus 5 s. Without a zone the
// default of DateTimeEnv stays, which the tests below treat as UTC. The parsed zone is
// dereferenced unchecked, so pass a zone text that parses.
DateTimeEnv at(std::int64_t clock, const char* zone = nullptr) {
  DateTimeEnv env;
  env.statement_clock = clock;
  env.statement_start = clock + 5 * kSecond;
  if (zone) env.zone = *parse_time_zone(zone);
  return env;
}

TEST(LocalClock, CurrentDateAndTimeFollowTheStatementZone) {
  // 20:00 UTC plus 05:30 is 01:30 on the next day, so a function that ignored the zone would get
  // both the date and the time wrong. The same instant in UTC must stay on January 1.
  const std::int64_t evening = ts_micros(2024, 1, 1, 20);
  const DateTimeEnv india = at(evening, "+05:30");
  EXPECT_EQ(describe(eval_current_date(india)), expect_ok(date(2024, 1, 2)));
  EXPECT_EQ(describe(eval_local_time(india, std::nullopt)), expect_ok(tod(1, 30)));
  EXPECT_EQ(describe(eval_local_timestamp(india, std::nullopt)), expect_ok(ts(2024, 1, 2, 1, 30)));
  const DateTimeEnv utc = at(evening);
  EXPECT_EQ(describe(eval_current_date(utc)), expect_ok(date(2024, 1, 1)));
  EXPECT_EQ(describe(eval_local_time(utc, std::nullopt)), expect_ok(tod(20)));
  // A named zone uses its offset at the instant: New York is on EDT in July.
  const DateTimeEnv ny = at(ts_micros(2024, 7, 1, 2), "America/New_York");
  // 02:00 UTC less four hours is 22:00 on June 30. The winter offset of five hours would give
  // 21:00.
  EXPECT_EQ(describe(eval_local_timestamp(ny, std::nullopt)), expect_ok(ts(2024, 6, 30, 22)));
  // The zone-less instant functions ignore the zone.
  EXPECT_EQ(describe(eval_now(india)), expect_ok(Value::timestamp(evening)));
  EXPECT_EQ(describe(eval_statement_timestamp(india)), expect_ok(Value::timestamp(evening + 5 * kSecond)));
  // One microsecond past the last supported instant must come back as an error, not as a wrapped
  // or clamped timestamp.
  EXPECT_EQ(describe(eval_local_timestamp(at(kCalendarMaxMicros + 1), std::nullopt)),
            expect_err("invalid TIMESTAMP literal: instant 253402207200000001 is outside the supported range "
                       "-377705023201000000..=253402207200000000 microseconds"));
}

TEST(LocalClock, PrecisionRoundsHalvesAwayFromZero) {
  // 23:59:59.6 rounds up to 24:00:00, the largest TIME, and does not wrap round to midnight.
  EXPECT_EQ(describe(eval_local_time(at(ts_micros(2024, 1, 1, 23, 59, 59, 600'000)), 0)),
            expect_ok(Value::time(kTimeMax)));
  // Precision 3 keeps milliseconds: 500 microseconds is exactly half of one and goes up to 1000,
  // while 499 in the next check goes down to 0.
  EXPECT_EQ(describe(eval_local_time(at(ts_micros(2024, 1, 1, 10, 0, 0, 500)), 3)),
            expect_ok(tod(10, 0, 0, 1000)));
  EXPECT_EQ(describe(eval_local_time(at(ts_micros(2024, 1, 1, 10, 0, 0, 499)), 3)), expect_ok(tod(10)));
  EXPECT_EQ(describe(eval_current_timestamp(at(ts_micros(2024, 1, 1, 10, 0, 0, 700'000)), 0)),
            expect_ok(ts(2024, 1, 1, 10, 0, 1)));
  // With no precision given, the 700'000 microseconds that precision 0 rounded up to a full second
  // are kept.
  EXPECT_EQ(describe(eval_current_timestamp(at(ts_micros(2024, 1, 1, 10, 0, 0, 700'000)), std::nullopt)),
            expect_ok(ts(2024, 1, 1, 10, 0, 0, 700'000)));
  struct Case {
    std::int64_t v;
    int p;
    std::string expected;
  };
  // Precision p rounds to units of 10^(6-p) microseconds. For 1'235'000 at 2 the unit is 10'000,
  // so 123.5 units become 124. Halves leave zero in both directions: -1.5 s gives -2 s, one
  // microsecond less gives -1 s. The last two rows would have to round past the end of the 64-bit
  // range, so they must report overflow.
  const Case cases[] = {
      {-1'500'000, 0, "-2000000"},
      {-1'499'999, 0, "-1000000"},
      {1'234'567, 6, "1234567"},
      {1'234'567, 2, "1230000"},
      {1'235'000, 2, "1240000"},
      {INT64_MAX, 0, expect_err("integer overflow")},
      {INT64_MIN, 5, expect_err("integer overflow")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(round_to_precision(c.v, c.p)), c.expected) << c.v << " " << c.p;
}

TEST(LocalClock, WithoutAStatementClockTheSystemClockIsRead) {
  // An environment with no clock set makes eval_now and eval_statement_timestamp fall back to the
  // system clock.
  const DateTimeEnv none;
  // The readings before and after must enclose the four calls. No exact value can be expected
  // here, and the check relies on the system clock not being set back while the test runs.
  const std::int64_t before = system_time_micros();
  const std::int64_t now = eval_now(none)->as_timestamp();
  const std::int64_t statement = eval_statement_timestamp(none)->as_timestamp();
  const std::int64_t c1 = eval_clock_timestamp()->as_timestamp();
  const std::int64_t c2 = eval_clock_timestamp()->as_timestamp();
  const std::int64_t after = system_time_micros();
  for (std::int64_t t : {now, statement, c1, c2}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_LE(c1, c2);
  // CLOCK_TIMESTAMP never reads the statement clock.
  EXPECT_GT(eval_clock_timestamp()->as_timestamp(), ts_micros(2024, 1, 1));
}

// With no argument, or with the text now in some letter case, the three conversions give the
// statement instant in the environment's zone. Values passed in are not shifted by that zone: a
// timestamp at 23:00 on 1969-12-31 keeps its date and its hour.
TEST(Conversions, DateTimeAndDatetimeOfEachKind) {
  const DateTimeEnv env = at(ts_micros(2024, 1, 1, 20), "+05:30");
  using Fn = Result<Value, SqlError> (*)(std::span<const Value>, const DateTimeEnv&);
  struct Case {
    Fn fn;
    std::vector<Value> args;
    std::string expected;
  };
  // Integers count seconds from 1970-01-01 and are floored to days: 86399 is still that day, -1 is
  // the day before. A space before now stops it being the keyword, so it is parsed as a date and
  // refused. Arguments after the first are ignored by eval_date. Infinity survives as a DATE but
  // has no time of day, hence NULL. 9223372036855 seconds times 1'000'000 just exceeds INT64_MAX,
  // and so does day 106'751'992 in microseconds.
  const Case cases[] = {
      {eval_date, {}, expect_ok(date(2024, 1, 2))},
      {eval_date, {Value::integer(86399)}, expect_ok(date(1970, 1, 1))},
      {eval_date, {Value::integer(-1)}, expect_ok(date(1969, 12, 31))},
      {eval_date, {text("NOW")}, expect_ok(date(2024, 1, 2))},
      {eval_date, {text(" now")}, expect_err("invalid DATE literal: now: input contains invalid characters")},
      {eval_date, {text("2024-05-06"), Value::real(1.5)}, expect_ok(date(2024, 5, 6))},
      {eval_date,
       {Value::real(1.5)},
       expect_err("type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got REAL")},
      {eval_date, {Value::timestamp(kTimestampNegInfinity)}, expect_ok(Value::date(kDateNegInfinity))},
      {eval_date, {ts(1969, 12, 31, 23)}, expect_ok(date(1969, 12, 31))},
      {eval_date, {Value::integer(INT64_MAX)}, expect_err("invalid value: timestamp out of range")},
      {eval_date, {Value::null()}, expect_ok(Value::null())},
      {eval_time, {}, expect_ok(tod(1, 30))},
      {eval_time, {text("now")}, expect_ok(tod(1, 30))},
      {eval_time, {text("9:5")}, expect_ok(tod(9, 5))},
      {eval_time, {Value::timestamp(kTimestampPosInfinity)}, expect_ok(Value::null())},
      {eval_time, {ts(1969, 12, 31, 23)}, expect_ok(tod(23))},
      {eval_time,
       {date(2024, 1, 1)},
       expect_err("type mismatch: expected TIMESTAMP, TIME, or TEXT, got DATE")},
      {eval_datetime, {}, expect_ok(ts(2024, 1, 2, 1, 30))},
      {eval_datetime, {Value::integer(1)}, expect_ok(ts(1970, 1, 1, 0, 0, 1))},
      {eval_datetime, {Value::integer(9223372036855)}, expect_err("invalid value: timestamp out of range")},
      {eval_datetime, {text("Now")}, expect_ok(ts(2024, 1, 2, 1, 30))},
      {eval_datetime, {text("2024-01-01 12:00:00 Asia/Kolkata")}, expect_ok(ts(2024, 1, 1, 6, 30))},
      {eval_datetime, {date(2024, 1, 1)}, expect_ok(ts(2024, 1, 1))},
      {eval_datetime,
       {Value::date(106'751'992)},
       expect_err("invalid value: date out of range for timestamp")},
      {eval_datetime,
       {tod(1)},
       expect_err("type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got TIME")},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.fn(c.args, env)), c.expected) << c.expected;
}

// The arguments are years, months, weeks, days, hours, minutes and seconds, and those left out
// count as zero. Years and months end up in the months part, weeks and days in the days part, the
// rest in microseconds.
TEST(MakeInterval, PartsByPositionWithTruncationRoundingAndRangeChecks) {
  const Value n = Value::null();
  const auto i = Value::integer;
  const auto r = Value::real;
  struct Case {
    std::vector<Value> args;
    std::string expected;
  };
  const std::string overflow = expect_err("invalid value: interval out of range");
  // A NULL part counts as zero. Parts before the seconds drop their fraction toward zero: -1.9
  // years is -12 months, 2.7 weeks is 14 days. Seconds keep theirs, rounded to microseconds with
  // halves going to the even neighbour: 0.5 gives 0, 1.5 gives 2. 178956971 years is 2147483652
  // months, more than a 32-bit count holds, while INT32_MAX months just fits. An eighth argument
  // is refused even when it is NULL.
  const Case cases[] = {
      {{}, expect_ok(iv(0, 0, 0))},
      {{i(1), i(2)}, expect_ok(iv(14, 0, 0))},
      {{i(0), i(0), i(1), i(1)}, expect_ok(iv(0, 8, 0))},
      {{n, i(3)}, expect_ok(iv(3, 0, 0))},
      {{i(0), i(0), i(0), i(0), i(1), i(2), i(3)}, expect_ok(iv(0, 0, kHour + 2 * kMinute + 3 * kSecond))},
      {{i(0), i(0), i(0), i(0), i(0), i(0), r(1.5)}, expect_ok(iv(0, 0, 1'500'000))},
      {{i(0), i(0), i(0), i(0), i(0), i(0), r(0.0000005)}, expect_ok(iv(0, 0, 0))},
      {{i(0), i(0), i(0), i(0), i(0), i(0), r(0.0000015)}, expect_ok(iv(0, 0, 2))},
      {{r(1.9)}, expect_ok(iv(12, 0, 0))},
      {{r(-1.9), r(0.5), r(2.7)}, expect_ok(iv(-12, 14, 0))},
      {{i(0), i(0), i(0), i(0), i(0), i(0), text("x")},
       expect_err("type mismatch: expected numeric, got TEXT")},
      {{i(178956971)}, overflow},
      {{i(0), i(0), i(0), i(0), i(0), i(0), r(1e19)}, overflow},
      {{i(0), i(0), i(0), i(0), i(0), i(0), r(std::nan(""))}, overflow},
      {{i(0), i(0), i(0), i(0), i(INT64_MAX)}, overflow},
      {{i(0), i(INT32_MAX), i(0), i(0)}, expect_ok(iv(INT32_MAX, 0, 0))},
      {{i(0), i(INT32_MAX), i(0), i(0), n, n, n, n},
       expect_err("invalid value: MAKE_INTERVAL accepts at most 7 arguments")},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(eval_make_interval(c.args)), c.expected) << c.expected;
}

}  // namespace
}  // namespace viduvurar::sql
