// pg_timezone_names and pg_timezone_abbrevs over the system zoneinfo.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "sql/datetime/zone.hpp"
#include "test_system_fixture.hpp"

namespace viduvurar::catalog::system_testing {
namespace {

// Finds the first row whose leading text column equals the given name, or returns nullptr. The
// pointer refers into the rows passed in, so they must outlive it.
const SystemRow* find_row(const SystemTableRows& rows, std::string_view first) {
  for (const SystemRow& r : rows.rows)
    if (r[0].as_text() == first) return &r;
  return nullptr;
}

TEST_F(SystemTableTest, ZoneNamesShowTheCurrentOffsetAsAnUnnormalisedInterval) {
  const SystemTableRows rows = read("pg_timezone_names");
  ASSERT_FALSE(rows.rows.empty());
  for (const SystemRow& r : rows.rows) {
    ASSERT_EQ(r.size(), 3u);
    ASSERT_TRUE(r[0].is(sql::ValueTag::Text));
    ASSERT_TRUE(r[1].is(sql::ValueTag::Interval));
    ASSERT_TRUE(r[2].is(sql::ValueTag::Boolean));
    const sql::Interval offset = r[1].as_interval();
    // The whole offset sits in the micros field, even when it is hours long: +05:30 is
    // 19'800'000'000 micros with zero months and days.
    EXPECT_EQ(offset.months, 0) << r[0].as_text();
    EXPECT_EQ(offset.days, 0) << r[0].as_text();
    EXPECT_EQ(offset.micros % sql::kMicrosPerSecond, 0) << r[0].as_text();
  }
  // The expected offset depends on the day the test runs, so the table holds the standard offset
  // and whether the zone has summer time at all.
  struct Case {
    std::string_view zone;
    std::int64_t standard_seconds;
    bool has_summer_time;
  };
  const Case cases[] = {
      {"UTC", 0, false},
      {"Asia/Kolkata", 19'800, false},  // +05:30 all year
      {"America/St_Johns", -12'600, true},
      {"Europe/Berlin", 3'600, true},
      {"Australia/Sydney", 36'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone));
    const SystemRow* r = find_row(rows, c.zone);
    ASSERT_NE(r, nullptr);
    // The row's own flag picks the expected offset: Europe/Berlin must show 3'600 seconds when it
    // is false and 7'200 when it is true.
    const bool dst = (*r)[2].as_bool();
    // A set flag is accepted only for zones with summer time. A clear one is always accepted, as
    // it is right for part of the year.
    EXPECT_TRUE(!dst || c.has_summer_time);
    // Summer time adds the hour of these zones.
    EXPECT_EQ((*r)[1].as_interval(),
              (sql::Interval{0, 0, (c.standard_seconds + (dst ? 3600 : 0)) * 1'000'000}));
  }
}

TEST_F(SystemTableTest, AbbreviationsAreListedOnceWithTheFirstZoneThatShowsThem) {
  const SystemTableRows names = read("pg_timezone_names");
  const SystemTableRows abbrevs = read("pg_timezone_abbrevs");
  ASSERT_FALSE(abbrevs.rows.empty());
  // Each abbreviation is taken from some zone, so there cannot be more of them than zones.
  EXPECT_LE(abbrevs.rows.size(), names.rows.size());
  // The zone database's own listing now, reduced to first occurrences.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (const sql::ZoneListing& zone : sql::list_zones_at(now)) {
    // insert reports false for an abbreviation already seen. If two zones share one with different
    // offsets, the offset and flag of the earlier zone stay.
    if (!seen.insert(zone.state.abbrev).second) continue;
    expected.push_back(txt(zone.state.abbrev) + " " +
                       sql::debug_string(Value::interval(0, 0, zone.state.offset_seconds * 1'000'000LL)) +
                       " " + sql::debug_string(Value::boolean(zone.state.is_dst)));
  }
  EXPECT_EQ(project(abbrevs, {"abbrev", "utc_offset", "is_dst"}), expected);
  const SystemRow* utc = find_row(abbrevs, "UTC");
  ASSERT_NE(utc, nullptr);
  EXPECT_EQ((*utc)[1].as_interval(), (sql::Interval{0, 0, 0}));
  EXPECT_FALSE((*utc)[2].as_bool());
}

// Only names are compared, and in sequence, so a table that sorted the zones its own way would
// fail here even with the same set of names.
TEST_F(SystemTableTest, ZoneTablesKeepTheZoneDatabaseListingOrder) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<std::string> listed;
  for (const sql::ZoneListing& zone : sql::list_zones_at(now)) listed.push_back(txt(zone.name));
  EXPECT_EQ(project(read("pg_timezone_names"), {"name"}), listed);
}

}  // namespace
}  // namespace viduvurar::catalog::system_testing
