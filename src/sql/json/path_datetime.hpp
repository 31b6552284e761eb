// Datetime values of SQL/JSON paths and the recognition of datetime text.
//
// A `PathDatetime` is a kind and its canonical text. Every conversion and
// rounding reads the text again with the small parsers below, which return
// none and never raise. A maker that knows what comparing reads back from
// the text may note it as the value's `key` (see there); comparisons of two
// keyed values use the keys instead of reading the texts.
//
// Canonical texts by kind:
//   Date         2024-03-05                 (year: 4 digits zero-padded, "-0043", all digits above 9999)
//   Time         09:05:00.25                (fraction: up to 9 digits, trailing zeros removed)
//   TimeTz       09:05:00+05:30
//   Timestamp    2024-03-05T09:05:00
//   TimestampTz  2024-03-05T09:05:00.123-08:00
//
// Ranges (proleptic Gregorian calendar, astronomical years):
// - dates: Julian day 0 (-4713-11-24) .. 2147483493 (5874897-12-31);
// - timestamps: microseconds since 2000-01-01 00:00:00 in
//   [kPathMinTimestamp, kPathEndTimestamp); a timestamp with zone must have
//   its UTC instant there;
// - times of day: 00:00:00 up to 24:00:00 (24:00:00 only from rounding);
// - UTC offsets read by `parse_offset_suffix`: magnitude below 26 hours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/types/value.hpp"  // kMicrosPerDay

namespace viduvurar::sql {

enum class DatetimeKind : std::uint8_t { Date = 0, Time, TimeTz, Timestamp, TimestampTz };

// "date", "time", "timetz", "timestamp", "timestamptz".
const char* datetime_kind_name(DatetimeKind k);
// What `.type()` answers: "date", "time without time zone", ...
const char* datetime_type_name(DatetimeKind k);

struct PathDatetime {
  DatetimeKind kind = DatetimeKind::Date;
  std::string text;
  // When `keyed`: exactly what the comparison reads back from `text` —
  // days since 2000-01-01 (Date, `parse_plain_date`), nanoseconds of the
  // day (Time, `parse_time_of_day`), microseconds since 2000-01-01
  // (Timestamp, `timestamp_micros`), the text read back successfully. Unset
  // for the zoned kinds and wherever the maker did not note it; a value
  // whose text changes is made anew, so the key never goes stale.
  std::int64_t key = 0;
  bool keyed = false;
};

// The same value, keyed as its kind's comparison reads it, for makers that
// hold the fields: a date of years 1..9999 (already within the calendar),
// a time of day below 24:00 and a timestamp of both. Other years (written
// with a sign or six digits) stay unkeyed and are read back when compared.
void key_path_datetime(PathDatetime& v, std::int32_t year, int month, int day, std::int64_t nanos_of_day);

inline constexpr std::int64_t kPathMinTimestamp = -211813488000000000;  // -4713-11-24 00:00:00
inline constexpr std::int64_t kPathEndTimestamp = 9223371331200000000;  // 294277-01-01 00:00:00
inline constexpr std::int64_t kDaysFrom1970To2000 = 10957;

struct PathDate {
  std::int32_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
};

// Days since 2000-01-01.
std::int64_t path_days_since_2000(const PathDate& d);

// --- Parsers (none on refusal) ---

// "+hh:mm" or "+hh:mm:ss" (minutes and seconds below 60); seconds east of
// UTC, strictly between -93600 and 93600.
std::optional<std::int32_t> parse_offset_suffix(std::string_view text);
// The offset of a zoned text: the rightmost "+"/"-" after position 0 whose
// remainder `parse_offset_suffix` accepts; `base` is the text before it.
struct OffsetSplit {
  std::string_view base;
  std::string_view suffix;
  std::int32_t seconds = 0;
};
std::optional<OffsetSplit> split_offset_suffix(std::string_view text);
// Nanoseconds of the day; "24:00:00" (optionally ".000...") is 24 hours.
std::optional<std::int64_t> parse_time_of_day(std::string_view text);
// [+|-]year-MM-DD with a signed 32-bit year, exactly two-digit month and day.
std::optional<PathDate> split_plain_date(std::string_view text);
// `split_plain_date` within the calendar and the date range.
std::optional<PathDate> parse_plain_date(std::string_view text);
// Date part (calendar rules only) and microseconds of the day; date and
// time joined by one "T" or " ", time HH:MM:SS[.f{1,6}].
struct PlainTimestamp {
  PathDate date;
  std::int64_t micros = 0;
};
std::optional<PlainTimestamp> parse_plain_timestamp(std::string_view text);
bool timestamp_in_range(const PathDate& date, std::int64_t micros_of_day);
// Microseconds since 2000-01-01 of a plain timestamp inside the range.
std::optional<std::int64_t> timestamp_micros(std::string_view text);
// The UTC instant of a plain timestamp read with an offset, inside the range.
std::optional<std::int64_t> offset_timestamp_instant(std::string_view text, std::int32_t offset_seconds);
// Floor-splits microseconds since 2000 into a date and the microseconds of
// its day; none below -4713-11-01.
std::optional<PlainTimestamp> split_instant(std::int64_t micros);

// --- Renderers ---
std::string render_plain_date(const PathDate& d);
std::string render_time_of_day(std::int64_t micros);
std::string render_plain_timestamp(const PathDate& d, std::int64_t micros);
std::string render_utc_offset(std::int32_t seconds);

// Recognises datetime text without a template. The only error is the
// message text of "datetime format is not recognized" (the trimmed input in
// double quotes).
struct DatetimeNotRecognized {
  std::string quoted_input;
};
Result<PathDatetime, DatetimeNotRecognized> parse_path_datetime(std::string_view text);

}  // namespace viduvurar::sql
