/*
 * Checks how time zone arguments become zones and how zones map between UTC instants and local
 * readings. Arguments go through parse_time_zone and are judged by the zone's name and two
 * offsets, or by the exact error text. Named zones are then asked for conversions, states and
 * neighbouring transitions, also in years far past the listed data, where a daylight-saving rule
 * has to supply the answer. Zones work in seconds, so ts_micros results are divided by kSecond
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "datetime_test_util.hpp"
#include "sql/datetime/zone.hpp"

namespace viduvurar::sql {
namespace {

using namespace testing;

// What a zone argument resolves to: the zone's name and its offset in January and July 2024.
std::string resolve(std::string_view text) {
  const auto z = parse_time_zone(text);
  if (!z) return expect_err(z.error().message());
  // One offset could not tell Paris from a fixed +01:00 zone; January and July together show
  // whether the zone changes.
  const std::int64_t jan = ts_micros(2024, 1, 15) / kSecond, jul = ts_micros(2024, 7, 15) / kSecond;
  return fmt::format("{} {} {}", z->name(), z->offset_at(jan), z->offset_at(jul));
}

TEST(TimeZoneArguments, NamesAndIsoOffsetsResolveAndOtherFormsAreRefused) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Names match in any letter case, lose surrounding spaces and come back in their listed
  // spelling. Offsets come back in one form too: +5:30, +0530 and +05:30:00 all give the name
  // +05:30, and a zero offset becomes UTC. The largest one, +15:59:59, is 15 * 3600 + 59 * 60 + 59
  // = 57599 seconds. Past it, the error repeats the argument and then carries the same range
  // message that utc_offset_zone gives.
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris 3600 7200"},
      {"europe/paris", "Europe/Paris 3600 7200"},
      {" Europe/Paris ", "Europe/Paris 3600 7200"},
      {"AMERICA/NEW_YORK", "America/New_York -18000 -14400"},
      {"utc", "UTC 0 0"},
      {"UTC", "UTC 0 0"},
      {"z", "UTC 0 0"},
      {"Z", "UTC 0 0"},
      {"+05:30", "+05:30 19800 19800"},
      {"+5:30", "+05:30 19800 19800"},
      {"+0530", "+05:30 19800 19800"},
      {"+05:30:00", "+05:30 19800 19800"},
      {"-03", "-03:00 -10800 -10800"},
      {"+05", "+05:00 18000 18000"},
      {"+00:00", "UTC 0 0"},
      {"+15:59:59", "+15:59:59 57599 57599"},
      {"+16:00",
       expect_err("invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
                  "-15:59:59..+15:59:59 range")},
      {"-16:00:30",
       expect_err(
           "invalid timezone: -16:00:30: invalid timezone: UTC offset -16:00:30 is outside PostgreSQL's "
           "-15:59:59..+15:59:59 range")},
      {"gmt-3", expect_err("invalid timezone: gmt-3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' "
                           "or a named zone")},
      {"UTC+5", expect_err("invalid timezone: UTC+5: ambiguous POSIX form; use ISO-8601 offset like '+05:00' "
                           "or a named zone")},
      {"Utc+05:00",
       expect_err("invalid timezone: Utc+05:00: ambiguous POSIX form; use ISO-8601 offset like '+05:00' "
                  "or a named zone")},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.text), c.expected) << c.text;
  // A one-digit hour needs a colon after it, so +5 and +530 fail although +5:30 is accepted.
  // +24:00 gets this general message and not the range one that +16:00 gets. Texts shaped like
  // file paths are answered as unknown names, and the argument is echoed unchanged, spaces and
  // line break included.
  for (const char* bad : {"+24:00", "+05:60", "+5", "+530", "+05:30:00:00", "+05:", "", " Mars/Olympus ",
                          "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe/Paris\n/x"}) {
    EXPECT_EQ(resolve(bad), expect_err(fmt::format(
                                "invalid timezone: {}: not a recognized IANA name or ISO-8601 offset", bad)))
        << bad;
  }
}

TEST(TimeZoneArguments, OffsetLimitNamesTheOffset) {
  // The limit is inclusive and the same on both sides of UTC.
  EXPECT_TRUE(utc_offset_zone(57'599).ok());
  EXPECT_TRUE(utc_offset_zone(-57'599).ok());
  EXPECT_EQ(utc_offset_zone(0)->name(), "UTC");
  EXPECT_EQ(utc_offset_zone(57'600).error().message(),
            "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range");
  // 57630 is 16 hours and 30 seconds; the seconds show in the message only when they are not zero.
  EXPECT_EQ(utc_offset_zone(-57'630).error().message(),
            "invalid timezone: UTC offset -16:00:30 is outside PostgreSQL's -15:59:59..+15:59:59 range");
  // 360000 / 3600 = 100, so the hours must be able to print three digits.
  EXPECT_EQ(utc_offset_zone(360'000).error().message(),
            "invalid timezone: UTC offset +100:00 is outside PostgreSQL's -15:59:59..+15:59:59 range");
}

TEST(TimeZones, SkippedLocalTimesMoveForwardAndRepeatedOnesTakeTheFirstOccurrence) {
  const TimeZone ny = *find_named_zone("America/New_York");
  // New York's changes in a listed year and in years after the last listed
  // transition, also late ones whose changes lie past 2^31 * 64 seconds.
  struct Case {
    std::int64_t year;
    unsigned spring_day, fall_day;  // in March and November
  };
  // The days are the second Sunday of March and the first Sunday of November in each year.
  for (const Case c : {Case{2024, 10, 3}, Case{2040, 11, 4}, Case{7000, 9, 2}, Case{9999, 14, 7}}) {
    // Builds a count of seconds from a clock reading without applying a zone. The same helper
    // therefore serves for the New York reading passed in and for the UTC instant expected back.
    const auto local = [&](unsigned m, unsigned d, int h, int mi) {
      return ts_micros(c.year, m, d, h, mi) / kSecond;
    };
    // 02:30 does not exist on the spring day: it becomes 03:30 EDT, 07:30 UTC.
    EXPECT_EQ(ny.local_to_instant(local(3, c.spring_day, 2, 30)), local(3, c.spring_day, 7, 30)) << c.year;
    // 01:30 happens twice on the fall day: the first is EDT, 05:30 UTC.
    EXPECT_EQ(ny.local_to_instant(local(11, c.fall_day, 1, 30)), local(11, c.fall_day, 5, 30)) << c.year;
    // An ordinary reading occurs once: noon EDT is four hours behind UTC, so 16:00.
    EXPECT_EQ(ny.local_to_instant(local(7, 1, 12, 0)), local(7, 1, 16, 0)) << c.year;
    // A reading has at most two offsets. The result says how many slots were filled, earlier
    // occurrence first, and a skipped reading fills none.
    std::int32_t offsets[2];
    EXPECT_EQ(ny.offsets_at_local(local(11, c.fall_day, 1, 30), offsets), 2) << c.year;
    EXPECT_EQ(offsets[0], -4 * 3600);
    EXPECT_EQ(offsets[1], -5 * 3600);
    EXPECT_EQ(ny.offsets_at_local(local(3, c.spring_day, 2, 30), offsets), 0) << c.year;
    // A skipped reading has no offset of its own, so both neighbours are given. Applying the one
    // before, 02:30 plus five hours, yields the 07:30 UTC expected above.
    const TimeZone::LocalOffsets gap = ny.offsets_around_local(local(3, c.spring_day, 2, 30));
    EXPECT_EQ(gap.kind, TimeZone::LocalOffsets::Kind::Gap) << c.year;
    EXPECT_EQ(gap.before, -5 * 3600);
    EXPECT_EQ(gap.after, -4 * 3600);
  }
}

// Past the zoneinfo's last listed transition (2037 in most builds) a zone
// keeps following its daylight-saving rule.
TEST(TimeZones, DaylightSavingRulesHoldAfterTheLastListedTransition) {
  struct Case {
    const char* zone;
    std::int64_t y;
    unsigned m, d;
    std::int32_t offset;
    const char* abbrev;
  };
  // Southern zones have daylight time in January. Lord Howe moves by half an hour only, 37800 to
  // 39600, so a rule that assumed a full hour would fail here.
  const Case cases[] = {
      {"America/New_York", 2040, 7, 1, -4 * 3600, "EDT"},
      {"America/New_York", 2040, 1, 15, -5 * 3600, "EST"},
      {"America/New_York", 2500, 8, 1, -4 * 3600, "EDT"},
      {"Europe/Paris", 2100, 7, 1, 2 * 3600, "CEST"},
      {"Europe/Paris", 2100, 12, 1, 1 * 3600, "CET"},
      {"Australia/Sydney", 2045, 1, 1, 11 * 3600, "AEDT"},
      {"Australia/Sydney", 2045, 7, 1, 10 * 3600, "AEST"},
      {"Australia/Lord_Howe", 2050, 1, 1, 11 * 3600, "+11"},
      {"Australia/Lord_Howe", 2050, 7, 1, 10 * 3600 + 1800, "+1030"},
      {"Pacific/Chatham", 2060, 6, 30, 12 * 3600 + 45 * 60, "+1245"},
      {"Pacific/Chatham", 2060, 12, 30, 13 * 3600 + 45 * 60, "+1345"},
      {"Asia/Kolkata", 2060, 7, 1, 19800, "IST"},
  };
  for (const Case& c : cases) {
    const std::int64_t t = ts_micros(c.y, c.m, c.d, 12) / kSecond;
    const ZoneState s = find_named_zone(c.zone)->state_at(t);
    EXPECT_EQ(s.offset_seconds, c.offset) << c.zone << " " << c.y;
    EXPECT_EQ(s.abbrev, c.abbrev) << c.zone << " " << c.y;
  }
  const TimeZone ny = *find_named_zone("America/New_York");
  const auto at = [](unsigned m, unsigned d, int h, int mi) { return ts_micros(2040, m, d, h, mi) / kSecond; };
  // The transitions around an instant follow the rule as well.
  const auto before = ny.transition_at_or_before(at(7, 1, 12, 0));
  const auto after = ny.transition_after(at(7, 1, 12, 0));
  // The optionals are dereferenced below, so the test has to stop here if one is empty.
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->at, at(3, 11, 7, 0));
  // A transition carries the state that starts at it: EDT for the March one and EST for the
  // November one.
  EXPECT_EQ(before->offset_seconds, -4 * 3600);
  EXPECT_EQ(after->at, at(11, 4, 6, 0));
  EXPECT_EQ(after->abbrev, "EST");
  const auto late = [](unsigned m, unsigned d, int h) { return ts_micros(9999, m, d, h) / kSecond; };
  const auto after_late = ny.transition_after(late(7, 1, 12));
  ASSERT_TRUE(after_late);
  EXPECT_EQ(after_late->at, late(11, 7, 6));
}

TEST(TimeZones, ListingGivesEveryZoneWithOffsetAbbreviationAndDaylightFlag) {
  const std::int64_t summer = ts_micros(2024, 7, 1) / kSecond;
  const std::vector<ZoneListing> zones = list_zones_at(summer);
  // A lower bound, because the exact number of zones depends on the installed zone data.
  ASSERT_GT(zones.size(), 300u);
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end(),
                             [](const ZoneListing& a, const ZoneListing& b) { return a.name < b.name; }));
  const auto find = [&](std::string_view name) {
    const auto it =
        std::find_if(zones.begin(), zones.end(), [&](const ZoneListing& z) { return z.name == name; });
    EXPECT_NE(it, zones.end()) << name;
    // A missing name has already failed the check above; the default state keeps the end iterator
    // from being dereferenced.
    return it == zones.end() ? ZoneState{} : it->state;
  };
  const ZoneState paris = find("Europe/Paris");
  EXPECT_EQ(paris.offset_seconds, 7200);
  EXPECT_TRUE(paris.is_dst);
  EXPECT_EQ(paris.abbrev, "CEST");
  const ZoneState kolkata = find("Asia/Kolkata");
  EXPECT_EQ(kolkata.offset_seconds, 19800);
  EXPECT_FALSE(kolkata.is_dst);
  EXPECT_EQ(find("UTC").offset_seconds, 0);
  // The same zone looked up by name must show the other half of the year, with the flag cleared.
  const ZoneState winter = find_named_zone("europe/paris")->state_at(ts_micros(2024, 1, 1) / kSecond);
  EXPECT_EQ(winter.abbrev, "CET");
  EXPECT_FALSE(winter.is_dst);
}

}  // namespace
}  // namespace viduvurar::sql
