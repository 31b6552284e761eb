// The date/time expressions of the evaluator's acceptance list, evaluated
// directly through the value-level functions.
#include <gtest/gtest.h>

#include "datetime_test_util.hpp"
#include "sql/datetime/arith.hpp"
#include "sql/datetime/clock.hpp"
#include "sql/datetime/extract.hpp"
#include "sql/datetime/format.hpp"
#include "sql/datetime/parse.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

TEST(DateTimeAcceptance, TemporalArithmetic) {
  const std::int64_t t = *parse_timestamp("2024-01-31 10:00");
  // 2024-02-31 does not exist, so the day is clamped to the last of February, the 29th in a leap
  // year; the time of day stays.
  EXPECT_EQ(*timestamp_plus_interval(t, *parse_interval("1 month")), ts_micros(2024, 2, 29, 10));
  // 23 + 2 = 25 hours wraps past midnight to 01:00.
  EXPECT_EQ(*time_plus_interval(*parse_time("23:00"), *parse_interval("2 hours")), kHour);
  EXPECT_EQ(*date_minus_date(*parse_date("2024-03-01"), *parse_date("2024-02-01")), 29);
  // Half a month becomes 15 days, and half a day becomes 12 hours, or 43,200,000,000 microseconds.
  EXPECT_EQ(*interval_mul_div(*parse_interval("1 month 1 day"), 0.5, false),
            (Interval{0, 15, 43'200'000'000}));
  EXPECT_EQ(timestamp_minus_timestamp(*parse_timestamp("infinity"), *parse_timestamp("2024-01-01"))
                .error()
                .message(),
            "invalid value: cannot subtract infinite timestamps");
}

TEST(DateTimeAcceptance, Parsing) {
  EXPECT_EQ(*parse_interval("1 day 02:00:00"), (Interval{0, 1, 7'200'000'000}));
  // 1 year 2 months is 14 months, and 4:05:06 is 14,706 seconds; days stay in a field of their
  // own.
  EXPECT_EQ(*parse_interval("P1Y2M3DT4H5M6S"), (Interval{14, 3, 14'706'000'000}));
  EXPECT_EQ(parse_date("0000-01-01").error().message(),
            "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC");
  EXPECT_EQ(parse_timestamp("2024-01-01 12:00:00 +02:00").error().message(),
            "invalid TIMESTAMP literal: 2024-01-01 12:00:00 +02:00: unrecognized timestamp format");
}

TEST(DateTimeAcceptance, ZonesAndFormatting) {
  // The input is read as UTC: 12:00 plus 5:30 is 17:30, and the result is TEXT that carries the
  // offset.
  const Value at_args[] = {ts(2024, 1, 1, 12), text("+05:30")};
  EXPECT_EQ(describe(eval_at_timezone(at_args)), expect_ok(text("2024-01-01 17:30:00+05:30")));
  // POSIX offsets run opposite in sign to ISO ones, so this spelling could mean either side of UTC
  // and is refused.
  EXPECT_EQ(
      parse_time_zone("gmt-3").error().message(),
      "invalid timezone: gmt-3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone");
  EXPECT_EQ(parse_time_zone("+16:00").error().message(),
            "invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
            "-15:59:59..+15:59:59 range");
  // Julian days begin at noon, so midnight falls on a half.
  const Value julian[] = {text("%J"), Value::timestamp(*parse_timestamp("1970-01-01 00:00:00"))};
  EXPECT_EQ(describe(eval_strftime(julian)), expect_ok(text("2440587.5")));
  // The DATE operand counts as midnight, which leaves 1 day and 03:04:05.5.
  const Value diff[] = {Value::timestamp(*parse_timestamp("2024-01-02 03:04:05.5")),
                        Value::date(*parse_date("2024-01-01"))};
  EXPECT_EQ(describe(eval_timediff(diff)), expect_ok(text("+0001-00-00 03:04:05.500000")));
  // 1970-01-01 was a Thursday, so the week's Monday lies before the epoch and the day number turns
  // negative.
  const Value week[] = {text("week"), Value::date(*parse_date("1970-01-01"))};
  EXPECT_EQ(describe(eval_date_trunc(week)), expect_ok(date(1969, 12, 29)));
  // Bins are counted from the third argument; 15:44:17 falls in the one that starts at 15:30.
  const Value bin[] = {Value::interval(*parse_interval("15 minutes")),
                       Value::timestamp(*parse_timestamp("2020-02-11 15:44:17")),
                       Value::timestamp(*parse_timestamp("2001-01-01"))};
  EXPECT_EQ(describe(eval_date_bin(bin)), expect_ok(ts(2020, 2, 11, 15, 30)));
}

TEST(DateTimeAcceptance, LocalDateAndTimeUnderAZoneAndAFixedClock) {
  DateTimeEnv env;
  // 20:00 UTC is 01:30 on the next day at +05:30, so the date and the time both have to apply the
  // zone.
  env.statement_clock = ts_micros(2024, 1, 1, 20);
  env.zone = *parse_time_zone("+05:30");
  EXPECT_EQ(describe(eval_current_date(env)), expect_ok(date(2024, 1, 2)));
  EXPECT_EQ(describe(eval_local_time(env, std::nullopt)), expect_ok(tod(1, 30)));
}

}  // namespace
}  // namespace viduvurar::sql
