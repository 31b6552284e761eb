/*
 * Checks the reading of POSIX time zone texts and the search for the period that holds an instant.
 * The first test turns parsed rules into one line of text through read() and compares them with a
 * table, refusals included. The second keeps a few parsed rules and asks posix_tz_period about
 * chosen UTC seconds. The texts count hours west of UTC as positive while the parsed offsets count
 * seconds east, so signs flip between input and expectation.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "datetime_test_util.hpp"
#include "sql/datetime/posix_tz.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

// A rule's reading: offsets east of UTC and its change dates, or "refused".
std::string read(std::string_view text) {
  const auto r = parse_posix_tz(text);
  if (!r) return "refused";
  // The J prefix keeps the two day-number forms apart in the output. Times print in seconds, so a
  // date without a time shows its 02:00 default as 7200.
  const auto when = [](const PosixTzRule::When& w) {
    switch (w.kind) {
      case PosixTzRule::When::Kind::Julian1: return fmt::format("J{}/{}", w.day, w.time);
      case PosixTzRule::When::Kind::Julian0: return fmt::format("{}/{}", w.day, w.time);
      case PosixTzRule::When::Kind::MonthWeekDay:
        return fmt::format("M{}.{}.{}/{}", w.month, w.week, w.weekday, w.time);
    }
    return std::string();
  };
  if (!r->has_dst) return fmt::format("{} {}", r->std_abbrev, r->std_offset);
  return fmt::format("{} {} {} {} {} {}", r->std_abbrev, r->std_offset, r->dst_abbrev, r->dst_offset,
                     when(r->start), when(r->end));
}

TEST(PosixTzRules, TextsReadAsTheirOffsetsAndDates) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // EST5 becomes -5 * 3600 = -18000, and a daylight name without its own offset gets one hour
  // more, -14400. Change times may be negative or pass 24 hours: /-2 gives -7200 and /25 gives
  // 90000.
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", "EST -18000 EDT -14400 M3.2.0/7200 M11.1.0/7200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET 3600 CEST 7200 M3.5.0/7200 M10.5.0/10800"},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
       "+1245 45900 +1345 49500 M9.5.0/9900 M4.1.0/13500"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "+1030 37800 +11 39600 M10.1.0/7200 M4.1.0/7200"},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "-03 -10800 -02 -7200 M3.5.0/-7200 M10.5.0/-3600"},
      {"EST5EDT,0/0,J365/25", "EST -18000 EDT -14400 0/0 J365/90000"},
      {"IST-5:30", "IST 19800"},
      {"<+0545>-5:45", "+0545 20700"},
      {"UTC0", "UTC 0"},
      {"", "refused"},
      {"EST", "refused"},
      {"ES5", "refused"},
      {"EST5EDT", "refused"},
      {"EST5EDT,M3.2.0", "refused"},
      {"EST5EDT,M13.2.0,M11.1.0", "refused"},
      {"EST5EDT,M3.6.0,M11.1.0", "refused"},
      {"EST5EDT,M3.2.7,M11.1.0", "refused"},
      {"EST5EDT,J0,J365", "refused"},
      {"EST5EDT,M3.2.0,M11.1.0x", "refused"},
      {"EST25", "refused"},
      {"<+1>-1", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(PosixTzRules, PeriodsFollowTheChangeDatesOfEachYear) {
  const PosixTzRule ny = *parse_posix_tz("EST5EDT,M3.2.0,M11.1.0");
  // ts_micros counts microseconds but the period functions take seconds.
  const auto at = [](std::int64_t y, unsigned m, unsigned d, int h) { return ts_micros(y, m, d, h) / kSecond; };
  // 2040: daylight time from March 11 02:00 EST (07:00 UTC) to November 4 02:00 EDT (06:00 UTC).
  const PosixTzPeriod summer = posix_tz_period(ny, at(2040, 7, 1, 0));
  EXPECT_TRUE(summer.is_dst);
  EXPECT_EQ(summer.offset, -4 * 3600);
  EXPECT_EQ(summer.abbrev, "EDT");
  EXPECT_EQ(summer.begin, at(2040, 3, 11, 7));
  EXPECT_EQ(summer.end, at(2040, 11, 4, 6));
  // The winter period crosses the new year, so its begin comes from the 2040 dates and its end
  // from the 2041 ones.
  const PosixTzPeriod winter = posix_tz_period(ny, at(2041, 1, 1, 0));
  EXPECT_FALSE(winter.is_dst);
  EXPECT_EQ(winter.begin, at(2040, 11, 4, 6));
  EXPECT_EQ(winter.end, at(2041, 3, 10, 7));
  // The begin belongs to the period: one second earlier is still standard time.
  EXPECT_FALSE(posix_tz_period(ny, at(2040, 3, 11, 7) - 1).is_dst);
  EXPECT_TRUE(posix_tz_period(ny, at(2040, 3, 11, 7)).is_dst);
  // Southern hemisphere: daylight time spans the new year.
  const PosixTzRule chatham = *parse_posix_tz("<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45");
  // The start date, in September, falls later in the year than the end date, in April, so January
  // is inside daylight time and June outside.
  EXPECT_TRUE(posix_tz_period(chatham, at(2060, 1, 1, 0)).is_dst);
  EXPECT_FALSE(posix_tz_period(chatham, at(2060, 6, 30, 0)).is_dst);
  // Julian day 60 is March 1 whether or not the year is a leap year.
  const PosixTzRule julian = *parse_posix_tz("AAA0BBB,J60/0,J305/0");
  EXPECT_EQ(posix_tz_period(julian, at(2040, 6, 1, 0)).begin, at(2040, 3, 1, 0));
  EXPECT_EQ(posix_tz_period(julian, at(2041, 6, 1, 0)).begin, at(2041, 3, 1, 0));
  // Without daylight time the rule has one period forever.
  const PosixTzRule ist = *parse_posix_tz("IST-5:30");
  EXPECT_EQ(posix_tz_period(ist, at(3000, 1, 1, 0)).offset, 19800);
}

}  // namespace
}  // namespace viduvurar::sql
