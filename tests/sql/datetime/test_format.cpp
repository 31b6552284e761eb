/*
 * Checks the text results of strftime, of showing an instant in a time zone, and of the difference
 * between two moments. Small helpers build the argument array and the expected text, and tables
 * run the calls. Error rows spell out the full message, so a change of wording in the parser or
 * the range check shows up here too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "datetime_test_util.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/format.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

// The format comes first and the value second, the argument order eval_strftime expects.
std::string strftime_of(const char* format, const Value& v) {
  const Value args[] = {text(format), v};
  return describe(eval_strftime(args));
}
std::string out(const char* s) { return expect_ok(Value::text(s)); }

TEST(Strftime, PrePassDirectivesAndTheOwnDialect) {
  // Single-digit month, day, minute and second make padding visible, and the quarter second shows
  // how fractions are cut or padded.
  const Value t = ts(2024, 3, 5, 14, 7, 9, 250'000);
  struct Case {
    const char* format;
    Value value;
    std::string expected;
  };
  // %J counts from noon, so midnight ends in .5. %s cuts toward zero: -0.5 s gives 0. %% is
  // consumed as a pair, which keeps %%J from becoming a Julian day. A TIME is placed on
  // 1970-01-01, so 24:00:00 shows as January 2. 2021-01-03 is a Sunday: it opens week 01 for %U
  // but is still in week 00 for the Monday-based %W and in ISO week 53 of 2020. %.f drops trailing
  // zeros, and the point too when there is no fraction.
  const Case cases[] = {
      {"%J", ts(1970, 1, 1), out("2440587.5")},
      {"%J", ts(1970, 1, 1, 12), out("2440588")},
      {"%f", tod(12, 34, 56, 250'000), out("250000")},
      {"%s", ts(1970, 1, 1, 0, 0, 1, 900'000), out("1")},
      {"%s", Value::timestamp(-500'000), out("0")},
      {"100%%", t, out("100%")},
      {"%%J", t, out("%J")},
      {"%Z %z", t, out("UTC +0000")},
      {"%:z %::z %:::z %Q %:Q", t, out("+00:00 +00:00:00 +00 UTC +00:00")},
      {"%Y-%m-%d %H:%M:%S", date(2024, 3, 5), out("2024-03-05 00:00:00")},
      {"%Y-%m-%d %H:%M:%S", Value::time(kTimeMax), out("1970-01-02 00:00:00")},
      {"%c", t, out("2024 M03 5, Tue 14:07:09")},
      {"%^c", t, out("2024 M03 5, TUE 14:07:09")},
      {"%x|%X|%D|%F|%R|%T", t, out("2024 M03 5|14:07:09|03/05/24|2024-03-05|14:07|14:07:09")},
      {"%r|%^r", t, out("2:07:09 PM|2:07:09 PM")},
      {"%A %a %B %b %h %^B %#a", t, out("Tuesday Tue March Mar Mar MARCH tUE")},
      {"%d|%e|%-d|%_d|%5d|%03e", t, out("05| 5|5| 5|00005|005")},
      {"%H|%I|%k|%l|%P|%p", ts(2024, 1, 1, 0, 5), out("00|12| 0|12|am|AM")},
      {"%j|%U|%W|%V|%G|%g|%u|%w|%q|%C|%y", date(2021, 1, 3), out("003|01|00|53|2020|20|7|0|1|20|21")},
      {"%N|%3N|%.f|%.3f|%3f|%12N", t, out("250000000|250|.25|.250|250|250000000000")},
      {"[%.f]", ts(2024, 1, 1), out("[]")},
      {"%Y", date(-43, 3, 15), out("-0043")},
      {"%n%t", t, out("\n\t")},
      {"héllo %Y", t, out("héllo 2024")},
      {"50%", t, "error: invalid value: strftime: invalid format '50%': unexpected end of format after '%'"},
      {"%E", t, "error: invalid value: strftime: invalid format '%E': unsupported directive '%E'"},
      {"%256d", t, "error: invalid value: strftime: invalid format '%256d': width exceeds 255"},
      {"%-f", t, "error: invalid value: strftime: invalid format '%-f': '%f' needs a width of at least 1"},
      {"%Y", Value::timestamp(kTimestampPosInfinity),
       "error: invalid value: ts: instant 9223372036854775807 is outside the supported range "
       "-377705023201000000..=253402207200000000 microseconds"},
      {"%Y", Value::integer(3), "error: type mismatch: expected temporal type, got INTEGER"},
  };
  for (const Case& c : cases) EXPECT_EQ(strftime_of(c.format, c.value), c.expected) << c.format;
  // 255 is the largest accepted width: 253 zeros plus the two digits 05. The %256d row above is
  // the first width refused.
  EXPECT_EQ(strftime_of("%255d", t), out((std::string(253, '0') + "05").c_str()));
  const Value not_text[] = {Value::integer(1), t};
  EXPECT_EQ(describe(eval_strftime(not_text)), "error: type mismatch: expected TEXT format, got INTEGER");
  // A NULL value gives NULL, not an error, even though the format is valid.
  const Value with_null[] = {text("%Y"), Value::null()};
  EXPECT_EQ(describe(eval_strftime(with_null)), expect_ok(Value::null()));
  // Arguments after the second are ignored, whatever their type.
  const Value ignored[] = {text("%Y"), t, Value::integer(7)};
  EXPECT_EQ(describe(eval_strftime(ignored)), out("2024"));
}

// The instant is read as UTC, and a DATE as its midnight in UTC, then printed with the offset
// valid at that moment. Zone names match in other letter cases too.
TEST(AtTimezone, InstantsShownAsWallClockWithOffset) {
  struct Case {
    Value value;
    const char* zone;
    std::string expected;
  };
  // The New York row lies half an hour before the clocks change at 07:00 UTC, so it must still
  // show -05:00. Six fraction digits are printed for a non-zero fraction and left out otherwise.
  // Infinity returns before the zone is looked up, so Mars/Olympus passes there, but the ambiguous
  // form utc+5 is refused even for infinity, which fixes the order of the two checks.
  const Case cases[] = {
      {ts(2024, 1, 1, 12), "+05:30", out("2024-01-01 17:30:00+05:30")},
      {ts(2024, 3, 10, 6, 30, 0, 250'000), "America/New_York", out("2024-03-10 01:30:00.250000-05:00")},
      {ts(2024, 7, 1, 12), "europe/paris", out("2024-07-01 14:00:00+02:00")},
      {date(2024, 7, 1), "UTC", out("2024-07-01 00:00:00+00:00")},
      {Value::timestamp(kTimestampPosInfinity), "Mars/Olympus", out("infinity")},
      {Value::date(kDateNegInfinity), "UTC", out("-infinity")},
      {Value::timestamp(kTimestampPosInfinity), "utc+5",
       "error: invalid timezone: 'utc+5' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone "
       "like "
       "'Etc/GMT-5'"},
      {ts(2024, 1, 1), "gmt-3",
       "error: invalid timezone: gmt-3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named "
       "zone"},
      {ts(2024, 1, 1), "+16:00",
       "error: invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
       "-15:59:59..+15:59:59 range"},
      {Value::timestamp(kCalendarMaxMicros + 1), "UTC",
       "error: invalid TIMESTAMP literal: 253402207200000001: instant 253402207200000001 is outside the "
       "supported "
       "range -377705023201000000..=253402207200000000 microseconds"},
      {tod(1), "UTC", "error: type mismatch: expected TIMESTAMP or DATE, got TIME"},
  };
  for (const Case& c : cases) {
    const Value args[] = {c.value, text(c.zone)};
    EXPECT_EQ(describe(eval_at_timezone(args)), c.expected) << c.zone;
  }
  const Value zone_not_text[] = {ts(2024, 1, 1), Value::integer(5)};
  EXPECT_EQ(describe(eval_at_timezone(zone_not_text)),
            "error: type mismatch: expected TEXT time zone, got INTEGER");
}

// The sign belongs to the whole difference, first argument minus second, and the parts after it
// are magnitudes. Swapping the arguments changes the sign alone.
TEST(Timediff, SignedDayAndClockText) {
  struct Case {
    Value a, b;
    std::string expected;
  };
  // The first group after the sign holds whole days, padded to four digits and wider when needed,
  // as 12345 shows; the next two groups stay 00. One microsecond below zero gives -0000-00-00 with
  // .000001, not minus one day plus a remainder. Equal moments take the plus sign.
  const Case cases[] = {
      {ts(2024, 1, 2, 3, 4, 5, 500'000), date(2024, 1, 1), out("+0001-00-00 03:04:05.500000")},
      {date(2024, 1, 1), ts(2024, 1, 2, 3, 4, 5, 500'000), out("-0001-00-00 03:04:05.500000")},
      {ts(2024, 1, 1), ts(2024, 1, 1), out("+0000-00-00 00:00:00.000000")},
      {ts(2024, 1, 1), ts(2024, 1, 1, 0, 0, 0, 1), out("-0000-00-00 00:00:00.000001")},
      {Value::timestamp(12345 * kMicrosPerDay), Value::timestamp(0), out("+12345-00-00 00:00:00.000000")},
      {Value::timestamp(kTimestampPosInfinity), ts(2024, 1, 1),
       "error: invalid value: cannot subtract infinite timestamps"},
      {text("2024-01-01"), ts(2024, 1, 1), "error: type mismatch: expected TIMESTAMP or DATE, got TEXT"},
  };
  for (const Case& c : cases) {
    const Value args[] = {c.a, c.b};
    EXPECT_EQ(describe(eval_timediff(args)), c.expected);
  }
}

}  // namespace
}  // namespace viduvurar::sql
