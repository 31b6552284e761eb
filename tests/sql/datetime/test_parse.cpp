/*
 * Checks the day-number calendar, the parsers for TIME, DATE, TIMESTAMP and INTERVAL texts, and
 * the conversions built on them. Accepted texts are compared as raw numbers, days or microseconds
 * counted from 1970-01-01 or from midnight, and refused ones by error kind or exact message. Most
 * expected instants are computed with days_from_civil, so the round-trip test at the top supports
 * the parser tests below it.
 */
#include <gtest/gtest.h>

#include "sql/datetime/civil.hpp"
#include "sql/datetime/date_conversions.hpp"
#include "sql/datetime/parse.hpp"

namespace viduvurar::sql {
namespace {

// One hour in microseconds, the unit of the parsed times, timestamps and interval clock parts.
constexpr std::int64_t kHour = 3'600'000'000;

TEST(CivilCalendar, RoundTripsOverTheWholeDateRange) {
  // Edges of the calendar: both infinity markers treated as plain day numbers, the first day of
  // year 0 (-719528) and the day before it, the leap day 2000-02-29 (11016), and the last day that
  // still fits a timestamp.
  for (std::int64_t d :
       {std::int64_t{kDateNegInfinity}, std::int64_t{-719529}, std::int64_t{-719528}, std::int64_t{0},
        std::int64_t{11016}, std::int64_t{kDatePosInfinity}, std::int64_t{106751991}}) {
    const CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  // Steps of seven days land in every month of the range, since no month is shorter than 28 days.
  // The range begins before year 0, so negative years are covered as well.
  for (std::int64_t d = -800000; d < 800000; d += 7) {
    const CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    ASSERT_LE(c.day, days_in_month(c.year, c.month));
  }
}

TEST(ParseTime, AcceptedAndRefusedTexts) {
  struct Case {
    const char* text;
    std::int64_t micros;  // -1: refused
  };
  // 24:00:00 is accepted in just that form, apart from outer spaces; 24:00 and 24:00:00.0 are
  // refused. A seconds value of 60 becomes 59. Fractions are rounded to microseconds with halves
  // to the even neighbour: 2.5 gives 2, 3.5 gives 4, and 23:59:59.9999995 reaches 24:00:00. Ten
  // fraction digits or a bare trailing point are refused.
  const Case cases[] = {
      {"24:00:00", 86'400'000'000},
      {" 24:00:00 ", 86'400'000'000},
      {"24:00", -1},
      {"24:00:00.0", -1},
      {"9:5", 9 * kHour + 5 * 60'000'000},
      {"12: 30", 12 * kHour + 30 * 60'000'000},
      {"12:00:60", 12 * kHour + 59'000'000},
      {"23:59:59.9999995", 86'400'000'000},
      {"00:00:00.0000025", 2},
      {"00:00:00.0000035", 4},
      {"12:00:00.", -1},
      {"12:00:00.1234567891", -1},
      {"25:00", -1},
  };
  for (const Case& c : cases) {
    const auto r = parse_time(c.text);
    // An accepted time is zero or more, so a negative number is free to mark refusal. The ASSERT
    // lines leave the test before error() or the value is read from the wrong kind of result.
    if (c.micros < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().kind(), SqlError::Kind::InvalidTimeLiteral);
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.micros) << c.text;
    }
  }
  EXPECT_EQ(parse_time("x").error().message(), "invalid TIME literal: x: input contains invalid characters");
}

TEST(ParseDate, AcceptedAndRefusedTexts) {
  struct Case {
    const char* text;
    std::int64_t days;  // INT64_MIN: refused
    const char* message = nullptr;
  };
  // Negative day numbers are real dates, so -1 cannot mark refusal here as it does for times. The
  // marker must also differ from kDateNegInfinity, which is an accepted result.
  constexpr std::int64_t kNo = INT64_MIN;
  // N BC is year 1 - N: 2024 BC is -2023 and 1 BC is year 0. A year written with a minus sign is
  // taken as it stands, so -0044 is not shifted. BC may be upper or lower case but not mixed, and
  // infinity takes no BC. Two-digit years are not expanded: 24 means the year 24.
  const Case cases[] = {
      {"INFINITY", kDatePosInfinity},
      {"+Infinity", kDatePosInfinity},
      {"-infinity", kDateNegInfinity},
      {"infinity BC", kNo},
      {"2024-1-5", days_from_civil(2024, 1, 5)},
      {"24-01-05", days_from_civil(24, 1, 5)},
      {"2024-02-30", kNo},
      {"0000-01-01", kNo, "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC"},
      {"0000-01-01 BC", kNo, "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC"},
      {"0001-01-01 BC", -719528},
      {"2024-01-05 bc", days_from_civil(-2023, 1, 5)},
      {"2024-01-05 Bc", kNo},
      {"-0044-03-15", days_from_civil(-44, 3, 15)},
      {"2024-01-05 12:00", kNo, "invalid DATE literal: 2024-01-05 12:00: trailing input"},
      {"2024-02-29 BC", kNo},  // the written year and the BC year are never both leap years
  };
  for (const Case& c : cases) {
    const auto r = parse_date(c.text);
    if (c.days == kNo) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().kind(), SqlError::Kind::InvalidDateLiteral);
      // Rows without a message check the error kind alone.
      if (c.message) {
        EXPECT_EQ(r.error().message(), c.message);
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.days) << c.text;
    }
  }
}

TEST(ParseTimestamp, LocalZonedAndInstantTexts) {
  // Both anchors are UTC instants, one in winter and one in summer, so that zone rows can show
  // different offsets for the same zone.
  const std::int64_t noon = days_from_civil(2024, 1, 1) * kMicrosPerDay + 12 * kHour;
  const std::int64_t june = days_from_civil(2024, 6, 1) * kMicrosPerDay;
  struct Case {
    const char* text;
    std::int64_t micros;
  };
  // An offset is subtracted to reach UTC: 12:00+02:00 is 10:00. When a text has both an offset and
  // a bracketed zone, the offset decides: +01:00[Europe/Paris] in June gives 11:00 UTC, though
  // Paris is at +02:00 then. The skipped 02:30 in New York is read with the earlier -05:00 and
  // becomes 07:30 UTC. The repeated 01:30 is 05:30 UTC by default, and 06:30 when -05:00 is
  // written out.
  const Case cases[] = {
      {"2024-01-01 12:00", noon},
      {"2024-01-01T12:00", noon},
      {"2024-01-0112:00", noon},
      {"2024-01-01 12:00:00 UTC", noon},
      {"2024-01-01 12:00:00+02:00", noon - 2 * kHour},
      {"2024-06-01T10:00:00Z", june + 10 * kHour},
      {"2024-06-01 12:00:00.5+02:00", june + 10 * kHour + 500'000},
      {"2024-06-01T12:00[+05:30]", june + 12 * kHour - 5 * kHour - 30 * 60'000'000},
      {"2024-06-01T12:00:00+01:00[Europe/Paris]", june + 11 * kHour},
      {"2024-01-01", noon - 12 * kHour},
      // Zone names resolve through the zoneinfo, ignoring letter case.
      {"2024-01-01 12:00:00 Europe/Paris", noon - kHour},
      {"2024-01-01 12:00:00 europe/PARIS", noon - kHour},
      {"2024-06-01 12:00[Europe/Paris]", june + 10 * kHour},
      {"2024-06-01T12:00:00+02:00[Europe/Paris]", june + 10 * kHour},
      // A skipped local time moves forward by the gap; a repeated one takes its first occurrence.
      {"2024-03-10 02:30:00 America/New_York",
       days_from_civil(2024, 3, 10) * kMicrosPerDay + 7 * kHour + 1'800'000'000},
      {"2024-11-03 01:30 America/New_York",
       days_from_civil(2024, 11, 3) * kMicrosPerDay + 5 * kHour + 1'800'000'000},
      {"2024-11-03T01:30[America/New_York]",
       days_from_civil(2024, 11, 3) * kMicrosPerDay + 5 * kHour + 1'800'000'000},
      {"2024-11-03T01:30-05:00[America/New_York]",
       days_from_civil(2024, 11, 3) * kMicrosPerDay + 6 * kHour + 1'800'000'000},
      {"0001-01-01 00:00:00 BC", -719528 * kMicrosPerDay},
      {"infinity", kTimestampPosInfinity},
      {"-INFINITY", kTimestampNegInfinity},
  };
  for (const Case& c : cases) {
    const auto r = parse_timestamp(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.micros) << c.text;
  }
  struct Failure {
    const char* text;
    const char* message;
  };
  // A space before a numeric offset is refused, although one before a zone name is accepted. The
  // year check also applies after the offset: 00:30+01:00 on 0001-01-01 is 23:30 UTC on the last
  // day of year 0. An unknown zone is reported as a format error for the whole text.
  const Failure failures[] = {
      {"2024-01-01 12:00:00 +02:00",
       "invalid TIMESTAMP literal: 2024-01-01 12:00:00 +02:00: unrecognized timestamp format"},
      {"0001-01-01T00:30:00+01:00",
       "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC"},
      {"0000-03-01 00:00",
       "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC"},
      {"soon", "invalid TIMESTAMP literal: soon: unrecognized timestamp format"},
      {"2024-01-01 12:00:00 Mars/Olympus",
       "invalid TIMESTAMP literal: 2024-01-01 12:00:00 Mars/Olympus: unrecognized timestamp format"},
      {"2024-06-01 12:00[Mars/Olympus]",
       "invalid TIMESTAMP literal: 2024-06-01 12:00[Mars/Olympus]: unrecognized timestamp format"},
      {"2024-01-01 12:00:00 ../../../etc/localtime",
       "invalid TIMESTAMP literal: 2024-01-01 12:00:00 ../../../etc/localtime: unrecognized timestamp "
       "format"},
  };
  for (const Failure& f : failures) EXPECT_EQ(parse_timestamp(f.text).error().message(), f.message) << f.text;
}

TEST(ParseInterval, UnitListsAndIsoDurations) {
  struct Case {
    const char* text;
    // Months, days and microseconds in that order, kept apart and not carried into one another:
    // 25:00 stays 25 hours and zero days.
    Interval value;
  };
  // Fractions move down to smaller parts, with a month as 30 days: 1.5 months is 1 month 15 days,
  // 1.5 weeks is 10 days 12 hours. Years stop at months, so 0.1 years (1.2 months) is 1 month. The
  // unit form and the clock form differ for 1.5 microseconds, giving 1 and 2, so keep both rows.
  // Unlike a TIME, 60 seconds and a trailing point are accepted. Repeated ISO units add up, and in
  // P1T2H the 1 joins the 2 to make twelve hours.
  const Case cases[] = {
      {"1 day 02:00:00", {0, 1, 2 * kHour}},
      {"@ 1 day ago", {0, -1, 0}},
      {"1 day, 2 hours", {0, 1, 2 * kHour}},
      {"1.5 years", {18, 0, 0}},
      {"0.1 years", {1, 0, 0}},
      {"1.5 months", {1, 15, 0}},
      {"1.5 weeks", {0, 10, 43'200'000'000}},
      {"-1.5 days", {0, -1, -43'200'000'000}},
      {"0.0000015 seconds", {0, 0, 1}},
      {"0:00:00.0000015", {0, 0, 2}},
      {"0.0000025 seconds", {0, 0, 2}},
      {"0:00:00.0000025", {0, 0, 2}},
      {"2 m", {0, 0, 120'000'000}},
      {"2 mon", {2, 0, 0}},
      {"25:00", {0, 0, 25 * kHour}},
      {"1:00:60", {0, 0, kHour + 60'000'000}},
      {"1:02:03.", {0, 0, kHour + 2 * 60'000'000 + 3'000'000}},
      {"-1:30", {0, 0, -5'400'000'000}},
      {"P1Y2M3DT4H5M6S", {14, 3, 4 * kHour + 5 * 60'000'000 + 6'000'000}},
      {"P1.5D", {0, 1, 12 * kHour}},
      {"-P1D", {0, -1, 0}},
      {"P", {0, 0, 0}},
      {"P1D2D", {0, 3, 0}},
      {"PT1S2H", {0, 0, 2 * kHour + 1'000'000}},
      {"P1T2H", {0, 0, 12 * kHour}},
      {"@", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto r = parse_interval(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  struct Failure {
    const char* text;
    const char* payload;
  };
  // Each payload is the message after the common prefix. 2147483648 days and 9223372036854775808
  // us are one past the 32-bit and 64-bit limits. D after T and H before it are unknown units, and
  // a lower-case p does not start an ISO duration, so p1d is read as a number.
  const Failure failures[] = {
      {"1day", "invalid number: 1day"},
      {"2 msec", "unknown unit: msec"},
      {"1:60", "field value out of range: 1:60"},
      {"1:2:3:4", "invalid time field: 1:2:3:4"},
      {"PT1D", "unknown unit 'D' (in_time=true)"},
      {"P1H", "unknown unit 'H' (in_time=false)"},
      {"P1D2", "trailing number without unit: 2"},
      {"PD", "expected number before 'D'"},
      {"p1d", "invalid number: p1d"},
      {"2147483648 days", "field value out of range: 2147483648 days"},
      {"178956971 years", "field value out of range: 178956971 years"},
      {"  ", "empty interval"},
      {"5", "missing unit after '5'"},
      {"9223372036854775808 us", "field value out of range: 9223372036854775808"},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(parse_interval(f.text).error().message(), std::string("invalid INTERVAL literal: ") + f.payload)
        << f.text;
  }
}

TEST(DateConversions, DateToTimestampAndIntervalNumbers) {
  EXPECT_EQ(*date_to_timestamp(1), kMicrosPerDay);
  EXPECT_EQ(*date_to_timestamp(-1), -kMicrosPerDay);
  // Day 106751991 is the last whose midnight fits in 64-bit microseconds; the next one must be
  // refused. The infinite date maps to the infinite timestamp without being multiplied.
  EXPECT_TRUE(date_to_timestamp(106751991).ok());
  EXPECT_EQ(date_to_timestamp(106751992).error().message(), "invalid value: date out of range for timestamp");
  EXPECT_EQ(*date_to_timestamp(kDatePosInfinity), kTimestampPosInfinity);
  // The sign goes to both parts, so integer plus fraction gives the written number again.
  const auto n = *interval_field_number("-1.5");
  EXPECT_EQ(n.integer, -1);
  EXPECT_EQ(n.fraction, -0.5);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so reading the digits as a positive
  // number and negating afterwards would overflow.
  EXPECT_EQ(interval_field_number("-9223372036854775808")->integer, INT64_MIN);
  // Exponents, leading spaces, double signs and texts without a digit are refused, and the message
  // repeats the text unchanged.
  for (const char* bad : {"1e5", " 1", "+-1", "-", "."}) {
    EXPECT_EQ(interval_field_number(bad).error().message(),
              std::string("invalid INTERVAL literal: invalid number: ") + bad);
  }
}

}  // namespace
}  // namespace viduvurar::sql
