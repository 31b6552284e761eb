// Time-zone services of SQL/JSON path datetimes: the offset of a zone at a
// local date-time, the local date-time of an instant, the session zone's
// offset text, comparison keys, and zone abbreviations.
//
// Rules that differ from the date/time functions of SQL:
// - a local time skipped by a transition (gap) takes the offset in force
//   before it; a local time that occurs twice (fold) the offset after it;
// - years from 9001 on are looked up as 9200 + (year mod 400), the same
//   place in the 400-year Gregorian cycle, so every date has an answer;
// - instants are microseconds since 2000-01-01 00:00:00 UTC (not 1970).
// Nothing here raises: a refusal is none and the caller picks the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/datetime/zone.hpp"
#include "sql/json/path_datetime.hpp"

namespace viduvurar::sql {

std::int64_t fold_zone_year(std::int64_t year);

std::int32_t zone_offset_at_local(const TimeZone& zone, const PathDate& date, std::int64_t micros_of_day);

struct LocalDateTime {
  PathDate date;
  std::int64_t micros = 0;  // of the day
  std::int32_t offset = 0;  // seconds east of UTC
};
std::optional<LocalDateTime> instant_to_local(std::int64_t instant, const TimeZone& zone);

// The UTC instant of a plain timestamp text read in the zone.
std::optional<std::int64_t> local_timestamp_instant(std::string_view text, const TimeZone& zone);

// "+hh:mm" of the zone at the local date-time the text denotes (a time of
// day alone is taken on `current`).
std::optional<std::string> session_offset_text(std::string_view text, const TimeZone& zone, const PathDate& current);

// Comparison keys. Times: the time of day as read (24:00:00 stays 24 hours)
// and the offset, both in nanoseconds; the instant is their difference.
struct TimeKey {
  std::int64_t nanos = 0;
  std::int64_t offset_nanos = 0;
};
std::optional<TimeKey> time_compare_key(std::string_view text, DatetimeKind kind, const TimeZone& zone,
                                        const PathDate& current);
std::optional<__int128> instant_compare_key(std::string_view text, DatetimeKind kind, const TimeZone& zone);

// The offset a zone abbreviation stands for at a local date-time: the fixed
// table, else the named zone's transitions labelled with it (backwards from
// that time, then forwards), else the named zone's offset there. Letters
// compare with ASCII case folded.
std::optional<std::int32_t> resolve_zone_abbreviation(std::string_view letters, const PathDate& date,
                                                      std::int64_t micros_of_day);

}  // namespace viduvurar::sql
