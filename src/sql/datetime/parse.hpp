// Text to TIME, DATE, TIMESTAMP and INTERVAL: the literal parsers used by
// casts, typed literals and the date/time functions. Pure functions of their
// text: no session time zone, no clock.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// Microseconds since midnight, 0..86,400,000,000 (24:00:00 accepted), or InvalidTimeLiteral.
Result<std::int64_t, SqlError> parse_time(std::string_view text);
// Days since 1970-01-01 ("infinity", "-infinity", BC years), or InvalidDateLiteral.
Result<std::int32_t, SqlError> parse_date(std::string_view text);
// Microseconds since 1970-01-01 00:00:00, or InvalidTimestampLiteral. Texts
// that name a time zone resolve it; zones other than UTC and fixed offsets
// need the time-zone database and are refused as Unsupported until it lands.
Result<std::int64_t, SqlError> parse_timestamp(std::string_view text);
// ISO 8601 durations ("P1Y2M") and unit lists ("1 day 02:00:00 ago"), or InvalidIntervalLiteral.
Result<Interval, SqlError> parse_interval(std::string_view text);

}  // namespace viduvurar::sql
