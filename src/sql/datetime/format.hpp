// Date/time text output: STRFTIME with this system's own pattern dialect,
// AT_TIMEZONE (an instant as wall-clock time with offset in a zone) and
// TIMEDIFF (a signed day-and-clock difference).
//
// Pattern text is interpreted here only: it never reaches a printf- or
// strftime-style call or a fixed-size buffer. A directive is '%', flags
// (- _ 0 ^ #), a width of at most 255, up to three colons, then the letter;
// %J (Julian day), %f (microseconds) and %s (Unix seconds) are put in by a
// pre-pass over the user's pattern. Names are English; no locale is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// The broken-down wall-clock time a pattern is expanded on.
struct BrokenDownTime {
  std::int64_t unix_seconds = 0;  // the instant
  std::int64_t days = 0;          // the local day number (1970-01-01 is 0)
  std::int64_t year = 1970;       // astronomical
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;           // within the second, 0..999,999,999
  std::int32_t offset_seconds = 0;  // east of UTC
  std::string_view zone_name = "UTC";
  std::string_view zone_abbrev = "UTC";
};

// The broken-down time of t shifted by offset (t within the calendar range).
BrokenDownTime broken_down(std::int64_t t, std::int32_t offset_seconds);

// Expands the pattern; the error text says what is wrong with it.
Result<std::string, std::string> expand_pattern(std::string_view pattern, const BrokenDownTime& tm);

Result<Value, SqlError> eval_strftime(std::span<const Value> args);
Result<Value, SqlError> eval_at_timezone(std::span<const Value> args);
Result<Value, SqlError> eval_timediff(std::span<const Value> args);

}  // namespace viduvurar::sql
