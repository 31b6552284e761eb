// SQL/JSON path datetimes: recognition, templates, zone services, kind
// methods with precision, comparisons; and the numeric conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sql/json/parse.hpp"
#include "sql/json/path_datetime.hpp"
#include "sql/json/path_datetime_methods.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_numeric.hpp"
#include "sql/json/path_parser.hpp"
#include "sql/json/path_template.hpp"
#include "sql/json/path_zone.hpp"
#include "path_test_util.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

// "<kind> <text>" or "ERR".
std::string recognise(std::string_view text) {
  // A rejection carries the input already in double quotes, so a bad row of the table reads ERR
  // followed by the quoted text. Success prints the recognised kind and the normalised text, so
  // one string compare checks both the classification and the rewriting.
  auto r = parse_path_datetime(text);
  if (!r) return "ERR " + r.error().quoted_input;
  return std::string(datetime_kind_name(r.value().kind)) + " " + r.value().text;
}

TEST(PathDatetime, Recognition) {
  // A leading minus on the year counts back from year 1 as 1 - n: -0044 becomes -0043, -0001
  // becomes 0000 and -0000 becomes 0001. The same fold puts the earliest accepted day,
  // -4714-11-24, at -4713-11-24, and one day earlier is refused. Trailing zeros of a fraction are
  // dropped (.250 gives .25, .000 gives none), a plain time keeps nine digits where a timestamp
  // with seven is refused, and second 60 is held at 59. A blank may stand before a numeric offset
  // but not before a zone name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-03-05", "date 2024-03-05"},
      {"2024-3-5", "date 2024-03-05"},
      {"2024-03-05 09:05:00.250", "timestamp 2024-03-05T09:05:00.25"},
      {"2024-03-05T09:05:00.000", "timestamp 2024-03-05T09:05:00"},
      {"12:30:00.123456789", "time 12:30:00.123456789"},
      {"2024-03-05T12:30:00.1234567", "ERR \"2024-03-05T12:30:00.1234567\""},
      {"2024-03-05T10:00:00Z", "timestamptz 2024-03-05T10:00:00+00:00"},
      {"2024-03-05T10:00:00 UTC", "ERR \"2024-03-05T10:00:00 UTC\""},
      {"2024-03-05T10:00:00XYZ", "ERR \"2024-03-05T10:00:00XYZ\""},
      {"12:00:00zulu", "timetz 12:00:00+00:00"},
      {"2024-07-05T10:00:00EST", "timestamptz 2024-07-05T10:00:00-05:00"},
      {"10:00:00-5", "timetz 10:00:00-05:00"},
      {"2024-03-05 10:00:00 +5", "timestamptz 2024-03-05T10:00:00+05:00"},
      {"10:00:00+16", "ERR \"10:00:00+16\""},
      {"10:00:00+0530", "ERR \"10:00:00+0530\""},
      {"10:00:00+05:30:00", "ERR \"10:00:00+05:30:00\""},
      {"-0044-03-15", "date -0043-03-15"},
      {"-0001-06-01", "date 0000-06-01"},
      {"-0000-01-01", "date 0001-01-01"},
      {"12345-01-01", "date 12345-01-01"},
      {"+2024-01-01", "date 2024-01-01"},
      {"+12345-01-01 10:00:00+01:00", "timestamptz 12345-01-01T10:00:00+01:00"},
      {"-4714-11-24", "date -4713-11-24"},
      {"-4714-11-23", "ERR \"-4714-11-23\""},
      {"2024-02-30", "ERR \"2024-02-30\""},
      {"2023-02-29", "ERR \"2023-02-29\""},
      {"2024-02-29", "date 2024-02-29"},
      {"23:59:60", "time 23:59:59"},
      {"  2024-03-05 \t", "date 2024-03-05"},
      {"   ", "ERR \"\""},
      {"2024-03-05 BC", "ERR \"2024-03-05 BC\""},
      // A year before the common era that overflows 32 bits once folded.
      {"--2147483648-01-01", "ERR \"--2147483648-01-01\""},
      {"-2147483648-01-01", "ERR \"-2147483648-01-01\""},
      {"5874897-12-31", "date 5874897-12-31"},
      {"5874898-01-01", "ERR \"5874898-01-01\""},
  };
  // A failing row prints its input and the loop goes on, so one run shows every row that differs.
  for (const auto& [text, want] : cases) EXPECT_EQ(recognise(text), want) << text;
}

// Results are seconds east of UTC for a date and a time of day: EST is -5 * 3600 = -18000, even in
// July.
TEST(PathDatetime, ZoneAbbreviations) {
  // Fixed rows ignore letter case and daylight saving; named rows follow
  // the zone's transitions labelled with the letters.
  EXPECT_EQ(resolve_zone_abbreviation("est", PathDate{2024, 7, 5}, 0), -18000);
  // 13 h 45 min is 46800 + 2700 = 49500. The mixed case of the letters checks that the lookup
  // folds case.
  EXPECT_EQ(resolve_zone_abbreviation("Chadt", PathDate{2024, 1, 1}, 0), 49500);
  EXPECT_EQ(resolve_zone_abbreviation("MSK", PathDate{2024, 3, 5}, 0), 10800);
  // Moscow kept +04:00 under the label MSK from 2011 to 2014.
  EXPECT_EQ(resolve_zone_abbreviation("MSK", PathDate{2012, 6, 1}, 0), 14400);
  // An unknown name gives no value rather than 0, because 0 is a real answer, as the ZULU line
  // below shows.
  EXPECT_EQ(resolve_zone_abbreviation("XYZ", PathDate{2024, 3, 5}, 0), std::nullopt);
  // A label the zone's transitions no longer use: the zone's own offset there.
  EXPECT_EQ(resolve_zone_abbreviation("LHDT", PathDate{2024, 1, 1}, 0), 39600);
  // July is winter in the southern hemisphere, so the same letters now give 10 h 30 min (37800)
  // instead of the 11 h (39600) of January. The date picks the offset, not the daylight meaning of
  // the label.
  EXPECT_EQ(resolve_zone_abbreviation("LHDT", PathDate{2024, 7, 1}, 0), 37800);
  EXPECT_EQ(resolve_zone_abbreviation("ZULU", PathDate{0, 1, 1}, 0), 0);
}

// Works like recognise, but failures print the message instead of the quoted input, because
// template errors differ in their reason and the table below checks the exact wording.
std::string templ_text(const Result<PathDatetime, JsonPathError>& r) {
  if (!r) return "ERR " + r.error().message;
  return std::string(datetime_kind_name(r.value().kind)) + " " + r.value().text;
}

// The one-shot read, checked against a template read once through the
// evaluation's memo and applied twice (the second use from the memo).
std::string templ(std::string_view input, std::string_view t) {
  const std::string once = templ_text(parse_datetime_with_template(input, t));
  // The memo is created fresh for each call, so use 0 has to read the template and use 1 can be
  // answered from what was stored. Sharing one memo between rows would let an earlier row with the
  // same template fill it first.
  DatetimeTemplateMemo memo;
  for (int use = 0; use < 2; ++use) {
    // A failed template read comes back through the same result as a good one, so rows with
    // invalid templates also check that the second use reports the same error as the first.
    const Result<DatetimeTemplate, JsonPathError>& read = memo.get(t);
    const std::string via_memo = read ? templ_text(parse_datetime_with_template(input, read.value()))
                                      : "ERR " + read.error().message;
    // This check does not stop the function, so the caller still gets the one-shot text and
    // compares it with the table even when the two routes disagree.
    EXPECT_EQ(via_memo, once) << input << " / " << t << " use " << use;
  }
  return once;
}

TEST(PathDatetime, Templates) {
  // Fields take a fixed width: MM reads the two characters "3-" from 2024-3-5 and fails, and FM
  // does not relax this. Date parts the template omits come from 1970-01-01, while short years are
  // completed to 2029 for 9 and 2099 for 99. The half of the day comes from the marker in the
  // template, not the input, so "05 AM" under HH12 PM is 5 + 12 = 17:00. A weekday name is
  // consumed without affecting the date: 1970-01-05 was a Monday, yet "Sunday 05" yields it.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"2024-03-05", "YYYY-MM-DD", "date 2024-03-05"},
      {"2024-3-5", "YYYY-MM-DD", "ERR invalid value \"3-\" for \"MM\""},
      {"95-01-01", "YYYY-MM-DD", "ERR invalid value \"95-0\" for \"YYYY\""},
      {"2024/03/05", "YYYY-MM-DD", "ERR unmatched format character \"-\""},
      {"25:00", "HH24:MI", "ERR invalid datetime input: time: hour 25 is out of range 0..23"},
      {"99", "YY", "date 2099-01-01"},
      {"9", "Y", "date 2029-01-01"},
      {"05 AM", "HH12 PM", "time 17:00:00"},
      {"12 xx", "HH12 AM", "time 00:00:00"},
      {"PM", "PM", "time 12:00:00"},
      {"MARCH 05", "MONTH DD", "date 1970-03-05"},
      {"mar 05", "MON DD", "date 1970-03-05"},
      {"xii 05", "RM DD", "date 1970-12-05"},
      {"Sunday 05", "DAY DD", "date 1970-01-05"},
      {"0044 BC", "YYYY BC", "date -000043-01-01"},
      {"5", "DD", "ERR input string is too short for datetime format"},
      {"5x", "DD", "ERR invalid value \"5x\" for \"DD\""},
      {"10 +05:30", "HH24 TZH:TZM", "timetz 10:00:00+05:30"},
      {"10 -05:30", "HH24 TZH:TZM", "timetz 10:00:00-05:30"},
      {"10 -00:30", "HH24 TZH:TZM", "timetz 10:00:00+00:30"},
      {"10 +99", "HH24 TZH", "timetz 10:00:00+99:00"},
      {"2024-03-05 +01", "YYYY-MM-DD TZH", "ERR datetime format is zoned but not timed"},
      {"+01", "TZH", "ERR invalid datetime template: template has no date or time fields"},
      {"", "", "ERR invalid datetime template: template has no date or time fields"},
      {"1", "SP", "ERR template directive SP is not supported by jsonpath"},
      {"2024-03-05T10:30", "YYYY-MM-DDTHH24:MI", "ERR invalid datetime format separator: \"H\""},
      {"2024-03-05T10:30", "YYYY-MM-DD\"T\"HH24:MI", "timestamp 2024-03-05T10:30:00"},
      {"05.03.2024", "DD.MM.YYYY", "date 2024-03-05"},
      {"05  03", "DD MM", "ERR invalid value \" 0\" for \"MM\""},
      {"05", "FMDD", "date 1970-01-05"},
      {"5", "FMDD", "ERR input string is too short for datetime format"},
      {"2024", "\"ab", "ERR invalid datetime template: unterminated literal"},
      {"10:11:12.5", "HH24:MI:SS.FF1", "time 10:11:12.5"},
      {"10:11:12.123456", "HH24:MI:SS.US", "time 10:11:12.123456"},
      {"10:11:12.000100", "HH24:MI:SS.US", "time 10:11:12.0001"},
      {"0005-01-02 +09:05", "YYYY-MM-DD TZH:TZM", "ERR datetime format is zoned but not timed"},
      {"0005-01-02 03 -09:05", "YYYY-MM-DD HH24 TZH:TZM", "timestamptz 0005-01-02T03:00:00-09:05"},
      {"0001 BC", "YYYY BC", "date 0000-01-01"},
      {"36000", "SSSSS", "time 10:00:00"},
      {"2024-02-30", "YYYY-MM-DD", "ERR invalid datetime input: date: day 30 is out of range 1..29"},
      {"05 x", "DD J", "ERR invalid datetime input: expected digits"},
      {"05 Foo", "DD MONTH", "ERR invalid datetime input: unknown month: Foo"},
      {"05x", "DD", "ERR trailing characters remain in input string after datetime format"},
      {" 2024-03-05\t", "YYYY-MM-DD", "date 2024-03-05"},
      {"\u00a02024-03-05 10:20:30\u2003", "YYYY-MM-DD HH24:MI:SS", "timestamp 2024-03-05T10:20:30"},
      {"2024-03-05 1:20:30", "YYYY-MM-DD HH24:MI:SS", "ERR invalid value \"1:\" for \"HH24\""},
      {"2024-03-05 10:20:3", "YYYY-MM-DD HH24:MI:SS", "ERR input string is too short for datetime format"},
      {"12:30 AM", "HH12:MI AM", "time 00:30:00"},
  };
  // Each call to templ also runs the memo comparison, so every row covers both the expected text
  // and the agreement of the two routes.
  for (const auto& [input, t, want] : cases) EXPECT_EQ(templ(input, t), want) << input << " / " << t;
}

TEST(PathDatetime, ZoneServices) {
  // The named zones are unwrapped without a fallback, so this test needs zone data that knows
  // Berlin and Kolkata. The helpers method and cmp fall back to UTC instead.
  const TimeZone berlin = find_named_zone("Europe/Berlin").value();
  // Gap (02:30 skipped on 2024-03-31) takes the offset before; fold
  // (02:30 twice on 2024-10-27) the offset after.
  EXPECT_EQ(zone_offset_at_local(berlin, PathDate{2024, 3, 31}, 9000LL * 1'000'000), 3600);
  // The time of day is in microseconds: 9000 s is 02:30. Both transitions give 3600, but by
  // opposite rules: in March winter time is the offset before the change, in October it is the one
  // after.
  EXPECT_EQ(zone_offset_at_local(berlin, PathDate{2024, 10, 27}, 9000LL * 1'000'000), 3600);
  EXPECT_EQ(zone_offset_at_local(berlin, PathDate{2024, 7, 1}, 0), 7200);
  // Year 20000 is looked up in year 9200 (20000 mod 400 = 0).
  EXPECT_EQ(fold_zone_year(20000), 9200);
  // Year 9000 is the last one used as it stands. Later years move to 9200 plus the year mod 400:
  // 9001 mod 400 is 201, so it becomes 9401. The Gregorian calendar repeats after 400 years,
  // weekdays included, so rules such as "last Sunday in March" fall on the same dates in the
  // folded year.
  EXPECT_EQ(fold_zone_year(9000), 9000);
  EXPECT_EQ(fold_zone_year(9001), 9401);
  EXPECT_EQ(zone_offset_at_local(berlin, PathDate{20000, 7, 1}, 0), zone_offset_at_local(berlin, PathDate{9200, 7, 1}, 0));
  // An instant beyond the library's years takes the offset of the folded year.
  const TimeZone kolkata = find_named_zone("Asia/Kolkata").value();
  // The instant is midnight UTC, so Kolkata's 5 h 30 min (19800 s) must show in both the offset
  // and the local clock. The original year 200000 has to survive in the result; folding serves the
  // offset lookup alone.
  auto far = instant_to_local(timestamp_micros("200000-07-01T00:00:00").value(), kolkata);
  // The result is dereferenced below, so the test has to stop here when there is none.
  ASSERT_TRUE(far);
  EXPECT_EQ(far->offset, 19800);
  EXPECT_EQ(render_plain_timestamp(far->date, far->micros), "200000-07-01T05:30:00");
  // The time text carries no date, so the date argument decides between summer and winter time; in
  // July Berlin is at +02:00.
  EXPECT_EQ(session_offset_text("10:00:00", berlin, PathDate{2024, 7, 1}), "+02:00");
  // Instants count from 2000-01-01 00:00 UTC. Berlin is one hour ahead in January, so 01:00 local
  // time there is exactly 0.
  EXPECT_EQ(local_timestamp_instant("2000-01-01T01:00:00", berlin), 0);
}

// Runs one path over a document that is a single JSON string and returns the resulting items, or
// the error, as text. The tz flag permits conversions that depend on the session zone.
std::string method(std::string_view input, std::string_view path, bool tz = false, std::string_view zone = "UTC") {
  auto p = parse_json_path(path);
  EXPECT_TRUE(p) << path;
  JsonValue doc = JsonValue::string(std::string(input));
  PathRunOptions opts;
  opts.tz = tz;
  opts.zone = find_named_zone(zone).value_or(TimeZone::utc());
  // A fixed date keeps the results independent of the day the test runs, since a plain time needs
  // some date to find its zone offset.
  opts.current_date = PathDate{2024, 3, 5};
  return testing::path_items_text(run_json_path(p.value(), doc, opts));
}

TEST(PathDatetime, KindMethods) {
  // Conversions between plain and zoned kinds mostly need the flag, but .time() drops the offset
  // of a zoned time without it. Zoned timestamps move to the session zone first: 23:00-02:00 is
  // 01:00 UTC on the next day, hence 2024-03-06. Precision rounds halves away from the 2000-01-01
  // epoch: 1999-12-31T23:59:59.5 lies at -0.5 s and goes to -1 s, which is 23:59:59, while the
  // same half second after the epoch goes up. A time rounded past its last second becomes 24:00:00
  // and does not wrap to zero.
  const std::tuple<std::string_view, std::string_view, bool, std::string_view> cases[] = {
      {"2024-03-05", "$.timestamp()", false, R"(["2024-03-05T00:00:00"])"},
      {"2024-03-05", "$.time()", false, "ERR time format is not recognized: \"2024-03-05\""},
      {" 2024-03-05x", "$.date()", false, "ERR date format is not recognized: \" 2024-03-05x\""},
      {"2024-03-05T10:00:00", "$.timestamp_tz()", false,
       "ERR cannot convert value from timestamp to timestamptz without time zone usage"},
      {"2024-03-05T10:00:00", "$.timestamp_tz()", true, R"(["2024-03-05T10:00:00+00:00"])"},
      {"2024-03-05", "$.timestamp_tz()", false, "ERR cannot convert value from date to timestamptz without time zone usage"},
      {"10:00:00", "$.time_tz()", false, "ERR cannot convert value from time to timetz without time zone usage"},
      {"10:00:00", "$.time_tz()", true, R"(["10:00:00+00:00"])"},
      {"2024-03-05T10:00:00+02:00", "$.time_tz()", false, R"(["08:00:00+00:00"])"},
      {"2024-03-05T10:00:00+02:00", "$.date()", false,
       "ERR cannot convert value from timestamptz to date without time zone usage"},
      {"2024-03-05T23:00:00-02:00", "$.date()", true, R"(["2024-03-06"])"},
      {"2024-03-05T10:00:00+02:00", "$.timestamp()", true, R"(["2024-03-05T08:00:00"])"},
      {"12:00:00+05:30", "$.time()", false, R"(["12:00:00"])"},
      {"2024-03-05T10:11:12", "$.time()", false, R"(["10:11:12"])"},
      {"2024-03-05T10:11:12", "$.date()", false, R"(["2024-03-05"])"},
      {"10:00:00", "$.date()", false, "ERR date format is not recognized: \"10:00:00\""},
      {"10:15:30.987654", "$.time(3)", false, R"(["10:15:30.988"])"},
      {"10:15:30.987654", "$.time(0)", false, R"(["10:15:31"])"},
      {"10:15:30.987654+01:00", "$.time_tz(1)", false, R"(["10:15:31+01:00"])"},
      {"23:59:59.9", "$.time(0)", false, R"(["24:00:00"])"},
      {"2000-01-01T00:00:00.5", "$.timestamp(0)", false, R"(["2000-01-01T00:00:01"])"},
      {"1999-12-31T23:59:59.5", "$.timestamp(0)", false, R"(["1999-12-31T23:59:59"])"},
      {"1999-12-31T23:59:58.5", "$.timestamp(0)", false, R"(["1999-12-31T23:59:58"])"},
      {"2024-03-05T10:00:00.5+05:00", "$.timestamp_tz(0)", false, R"(["2024-03-05T10:00:01+05:00"])"},
      {"10:00:00", "$.time(4294967296)", false,
       "ERR time precision of jsonpath item method .time() is out of range for type integer"},
  };
  for (const auto& [input, path, tz, want] : cases) EXPECT_EQ(method(input, path, tz), want) << input << " " << path;
  // The session zone at the value's own date: gap and fold in Berlin.
  EXPECT_EQ(method("2024-10-27T02:30:00", "$.timestamp_tz()", true, "Europe/Berlin"), R"(["2024-10-27T02:30:00+01:00"])");
  // The skipped clock reading stays as written and takes the offset from before the gap. It is not
  // moved forward to 03:30.
  EXPECT_EQ(method("2024-03-31T02:30:00", "$.timestamp_tz()", true, "Europe/Berlin"), R"(["2024-03-31T02:30:00+01:00"])");
  EXPECT_EQ(method("200000-07-01T00:00:00", "$.timestamp_tz()", true, "Asia/Kolkata"),
            R"(["200000-07-01T00:00:00+05:30"])");
}

// Returns -1, 0 or 1, or no value when the pair is unknown. An unknown pair is still a success of
// the comparison; an error result is recorded as a test failure here, so pairs expected to be
// refused are tested separately below.
std::optional<int> cmp(PathDatetime a, PathDatetime b, bool tz, std::string_view zone = "UTC") {
  DatetimeSession s{find_named_zone(zone).value_or(TimeZone::utc()), PathDate{2024, 3, 5}, tz};
  auto r = compare_path_datetimes(a, b, s);
  EXPECT_TRUE(r);
  return r ? r.value() : std::nullopt;
}

TEST(PathDatetime, Comparisons) {
  using K = DatetimeKind;
  EXPECT_EQ(cmp({K::Date, "-0043-03-15"}, {K::Date, "2024-01-01"}, false), -1);
  // A plain date compares as its midnight, so it equals a timestamp at 00:00:00 and comes before
  // one a second later.
  EXPECT_EQ(cmp({K::Date, "2024-03-05"}, {K::Timestamp, "2024-03-05T00:00:00"}, false), 0);
  EXPECT_EQ(cmp({K::Timestamp, "2024-03-05T00:00:01"}, {K::Date, "2024-03-05"}, false), 1);
  // A date and a time share no common scale, so the answer stays unknown even with the flag set.
  EXPECT_EQ(cmp({K::Date, "2024-03-05"}, {K::Time, "10:00:00"}, true), std::nullopt);
  EXPECT_EQ(cmp({K::TimestampTz, "2024-03-05T10:00:00+01:00"}, {K::TimestampTz, "2024-03-05T09:00:00+00:00"}, false), 0);
  // Zoned times compare by their UTC moment, not their clock reading: 10:00+01:00 is 09:00 UTC,
  // which is before 09:30.
  EXPECT_EQ(cmp({K::TimeTz, "10:00:00+01:00"}, {K::TimeTz, "09:30:00+00:00"}, false), -1);
  // 24:00:00 is a value of its own after the last nanosecond of the day and must not collapse to
  // 00:00:00.
  EXPECT_EQ(cmp({K::Time, "24:00:00"}, {K::Time, "23:59:59.999999999"}, false), 1);
  // With the flag, zoned and plain values meet as instants in the session zone.
  EXPECT_EQ(cmp({K::Timestamp, "2024-03-05T10:00:00"}, {K::TimestampTz, "2024-03-05T10:00:00+00:00"}, true), 0);
  // In Berlin 10:00 is 09:00 UTC in March, one hour before the other side. The same pair is equal
  // when the session zone is UTC.
  EXPECT_EQ(cmp({K::Timestamp, "2024-03-05T10:00:00"}, {K::TimestampTz, "2024-03-05T10:00:00+00:00"}, true,
                "Europe/Berlin"),
            -1);
  EXPECT_EQ(cmp({K::Time, "10:00:00"}, {K::TimeTz, "10:00:00+01:00"}, true, "Europe/Berlin"), 0);
  EXPECT_EQ(cmp({K::Time, "10:00:00"}, {K::TimestampTz, "2024-03-05T10:00:00+00:00"}, true), std::nullopt);
  // Keys that cannot be read back make the pair unknown, never a crash.
  EXPECT_EQ(cmp({K::TimeTz, "10:00:00+99:00"}, {K::TimeTz, "10:00:00+01:00"}, false), std::nullopt);
  EXPECT_EQ(cmp({K::Date, "-009999-01-01"}, {K::Date, "2024-01-01"}, false), std::nullopt);

  // Without the flag a pair needing the zone fails, naming the plain side.
  DatetimeSession plain{TimeZone::utc(), PathDate{2024, 3, 5}, false};
  // The message names the conversion from the plain kind to a zoned one, whichever side the plain
  // value is on. The last row shows the order of the checks: a date against a zoned time is
  // refused for lack of the flag before the pair can be found unknown.
  const std::tuple<PathDatetime, PathDatetime, std::string_view> refused[] = {
      {{K::Date, "2024-03-05"}, {K::TimestampTz, "2024-03-05T00:00:00+00:00"}, "from date to timestamptz"},
      {{K::TimestampTz, "2024-03-05T00:00:00+00:00"}, {K::Timestamp, "2024-03-05T00:00:00"}, "from timestamp to timestamptz"},
      {{K::Time, "10:00:00"}, {K::TimeTz, "10:00:00+00:00"}, "from time to timetz"},
      {{K::TimeTz, "10:00:00+00:00"}, {K::Date, "2024-03-05"}, "from date to timestamptz"},
  };
  for (const auto& [a, b, words] : refused) {
    auto r = compare_path_datetimes(a, b, plain);
    ASSERT_FALSE(r) << a.text << " " << b.text;
    EXPECT_EQ(r.error().kind, JsonPathErrorKind::TimeZoneUsage);
    EXPECT_NE(r.error().message.find(words), std::string::npos) << r.error().message;
    // A silenceable error could be turned into an unknown result by the path, which would hide
    // that the query needs time zone usage.
    EXPECT_FALSE(json_path_error_silenceable(r.error()));
  }
}

// Values read through templates carry comparison keys; comparing with the
// keys must give exactly what reading the texts back gives, for every pair
// of kinds (unknown pairs and zone refusals included).
TEST(PathDatetime, KeyedComparisonsMatchTheTexts) {
  // The checks after the loop address rows by position (0, 8, 9, 10, 13, 14, 19, 20), so new rows
  // belong at the end, or those numbers have to change too.
  const std::pair<std::string_view, std::string_view> inputs[] = {
      {"2024-03-05 10:20:30", "YYYY-MM-DD HH24:MI:SS"},
      {"2024-03-05 10:20:30", "YYYY-MM-DD HH24:MI:SS"},  // equal pair
      {"2024-03-05 00:00:00", "YYYY-MM-DD HH24:MI:SS"},
      {"2024-03-05 10:20:30.000001", "YYYY-MM-DD HH24:MI:SS.US"},
      {"2024-03-05 10:20:29.999999", "YYYY-MM-DD HH24:MI:SS.US"},
      {"0001-01-01 00:00:00", "YYYY-MM-DD HH24:MI:SS"},
      {"9999-12-31 23:59:59.999999", "YYYY-MM-DD HH24:MI:SS.US"},
      {"1999-12-31 11:59:59 PM", "YYYY-MM-DD HH12:MI:SS PM"},
      {"0044 BC 03-15 12:00:00", "YYYY BC MM-DD HH24:MI:SS"},  // negative year: read back
      {"0001 BC", "YYYY BC"},                                    // year 0
      {"2024-03-05", "YYYY-MM-DD"},
      {"2024-03-04", "YYYY-MM-DD"},
      {"1970-01-01", "YYYY-MM-DD"},
      {"0044 BC", "YYYY BC"},
      {"10:20:30", "HH24:MI:SS"},
      {"10:20:30.5", "HH24:MI:SS.FF1"},
      {"00:00:00", "HH24:MI:SS"},
      {"23:59:59.999999", "HH24:MI:SS.US"},
      {"86399", "SSSSS"},
      {"10:20:30 +01:00", "HH24:MI:SS TZH:TZM"},
      {"2024-03-05 10:20:30 -05:00", "YYYY-MM-DD HH24:MI:SS TZH:TZM"},
      {"2024-03-05 10:20:30 +99", "YYYY-MM-DD HH24:MI:SS TZH"},
  };
  std::vector<PathDatetime> values;
  for (const auto& [input, t] : inputs) {
    auto v = parse_datetime_with_template(input, t);
    // Stopping at the first unreadable row keeps positions in values equal to positions in inputs,
    // which the indexed checks rely on.
    ASSERT_TRUE(v) << input << " / " << t << ": " << v.error().message;
    values.push_back(v.value());
  }
  // Without these checks the comparison loop could pass with no keys in use at all, since both
  // sides would then be reading texts.
  EXPECT_TRUE(values[0].keyed && values[10].keyed && values[14].keyed);  // timestamp, date, time
  EXPECT_FALSE(values[8].keyed || values[9].keyed || values[13].keyed);  // years written with a sign or as 0
  EXPECT_FALSE(values[19].keyed || values[20].keyed);                     // zoned kinds
  // With the flag off, plain against zoned pairs exercise the refusals; with it on, the same pairs
  // go through the session zone. The inner loops take each pair in both orders and each value
  // against itself.
  for (bool tz : {false, true}) {
    const DatetimeSession session{TimeZone::utc(), PathDate{2024, 3, 5}, tz};
    for (const PathDatetime& a : values)
      for (const PathDatetime& b : values) {
        PathDatetime ta = a, tb = b;
        ta.keyed = tb.keyed = false;
        // Both copies get the same meaningless key. If the comparison used a key without looking
        // at keyed, every pair would seem equal and the unequal ones would fail below.
        ta.key = tb.key = 0x5a5a;
        auto keyed = compare_path_datetimes(a, b, session);
        auto texts = compare_path_datetimes(ta, tb, session);
        // Both routes must agree on success before either the value or the error may be read, so a
        // mismatch ends the test here.
        ASSERT_EQ(static_cast<bool>(keyed), static_cast<bool>(texts)) << a.text << " / " << b.text;
        if (keyed) {
          // The values are optional results, so this also requires that both routes call the same
          // pairs unknown.
          EXPECT_EQ(keyed.value(), texts.value()) << a.text << " / " << b.text;
        } else {
          EXPECT_EQ(keyed.error().message, texts.error().message);
        }
      }
  }
}

TEST(PathNumeric, NamedConversions) {
  auto text = [](std::string_view t) {
    auto n = parse_numeric(t);
    return n ? render_path_numeric(*n) : std::string("none");
  };
  // The scale written in the input is kept: 1.50 stays 1.50 and -0.0 loses only its sign. A
  // positive exponent uses up the scale first, so 1.5e3 is 1500, while 1e-5 needs five decimals. A
  // single underscore may separate digits or follow a base prefix, but not lead, trail or double.
  const std::pair<std::string_view, std::string_view> reads[] = {
      {"1.50", "1.50"}, {"1e2", "100"}, {"1.5e3", "1500"}, {"1e-5", "0.00001"}, {"-0.0", "0.0"},
      {"0x1F", "31"},   {"-0b101", "-5"}, {"0x_1F", "31"},  {"1_000", "1000"},  {" 12 ", "12"},
      {"1__000", "none"}, {"_1", "none"}, {"1_", "none"},  {"0x", "none"},     {".", "none"},
      {"5.", "5"},      {".5", "0.5"},   {"1e-16384", "none"}, {"1e1073741824", "none"}, {"0e1073741823", "0"},
  };
  for (const auto& [in, want] : reads) EXPECT_EQ(text(in), want) << in;
  EXPECT_EQ(text(std::string(131072, '9')), std::string(131072, '9'));
  // 131072 digits before the point is the limit; one more is refused rather than shortened.
  EXPECT_EQ(text(std::string(131073, '9')), "none");

  // 1.5 - 1.50 keeps the larger scale.
  auto d = path_numeric_sub(parse_numeric("1.5").value(), parse_numeric("1.50").value());
  ASSERT_TRUE(d);
  EXPECT_EQ(render_path_numeric(d.value()), "0.00");
  // The second argument cuts decimals without rounding, since rounding would give -1.24. A value
  // cut down to nothing also loses its minus sign, as the next line shows.
  EXPECT_EQ(render_numeric(parse_numeric("-1.2399").value(), 2), "-1.23");
  EXPECT_EQ(render_numeric(parse_numeric("-0.001").value(), 0), "0");

  EXPECT_EQ(numeric_to_i64("9223372036854775807.4"), std::numeric_limits<std::int64_t>::max());
  // Rounding to an integer comes before the range check: .4 rounds back to the maximum and fits,
  // while .5 rounds one past it and yields no value.
  EXPECT_EQ(numeric_to_i64("9223372036854775807.5"), std::nullopt);
  EXPECT_EQ(numeric_to_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // Halves round away from zero, so -2.5 becomes -3; rounding to even would give -2.
  EXPECT_EQ(numeric_to_i64("-2.5"), -3);
  EXPECT_EQ(numeric_to_i64("abc"), std::nullopt);

  EXPECT_EQ(numeric_to_double("0x1p-1074"), std::numeric_limits<double>::denorm_min());
  // Hexadecimal floats are accepted with blanks around them: 0x1.8 is 1.5, and p1 doubles it to 3.
  EXPECT_EQ(numeric_to_double(" -0x1.8p1 "), -3.0);
  EXPECT_EQ(numeric_to_double("1e400"), std::nullopt);
  // A nonzero number too small for a double gives no value instead of a silent 0, just as 1e400
  // does at the other end. A written zero such as 0.000 is still accepted.
  EXPECT_EQ(numeric_to_double("1e-400"), std::nullopt);
  EXPECT_EQ(numeric_to_double("inf"), std::nullopt);
  EXPECT_EQ(numeric_to_double("nan"), std::nullopt);
  EXPECT_EQ(numeric_to_double("0.000"), 0.0);
  EXPECT_EQ(numeric_to_double("0.1"), 0.1);

  // The two limits are the largest magnitudes for positive and negative input. This text is 2^63 +
  // 1 with a minus sign, one beyond the negative limit, so overflow is set and the magnitude is
  // held at 2^63.
  auto i = read_integer_text("-0x8000000000000001", 9223372036854775807ULL, 9223372036854775808ULL);
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->overflow);
  EXPECT_EQ(i->magnitude, 9223372036854775808ULL);
  // Text that is not an integer gives no result at all, which callers can tell apart from an
  // integer that overflowed.
  EXPECT_EQ(read_integer_text("1.5", 10, 10), std::nullopt);
}

}  // namespace
}  // namespace viduvurar::sql
