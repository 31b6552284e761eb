// Calendar conventions shared by the date/time functions, and the functions
// that build dates, times and timestamps from numbers, measure distances
// between instants and rebalance intervals: MAKE_DATE, MAKE_TIME,
// MAKE_TIMESTAMP, AGE, JUSTIFY_DAYS, JUSTIFY_HOURS, JUSTIFY_INTERVAL,
// JULIANDAY, UNIXEPOCH and ISFINITE.
//
// Conventions: astronomical years (year 0 is 1 BC); a TIMESTAMP's day is
// floor(t / 86,400,000,000) and its time of day the non-negative remainder.
// Operations that go through the zone database or format civil fields
// (zoned truncation, formatting, the local clock) accept only instants of the
// calendar range below; the functions here do their own arithmetic and have
// no such limit.
//
// The functions take already evaluated arguments (the caller has checked
// their count) and apply their own NULL rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

struct DateTimeEnv;

inline constexpr std::int64_t kCalendarMinMicros = -377'705'023'201'000'000;
inline constexpr std::int64_t kCalendarMaxMicros = 253'402'207'200'000'000;

constexpr bool in_calendar_range(std::int64_t t) noexcept {
  return t >= kCalendarMinMicros && t <= kCalendarMaxMicros;
}
// The reason an instant is outside the calendar range (the infinities included).
std::string calendar_range_error(std::int64_t t);

// The SQL type name of a value ("INTEGER", "VECTOR(3)").
std::string value_type_name(const Value& v);

// The day of a TIMESTAMP and its non-negative time of day.
struct DayAndTime {
  std::int64_t day;
  std::int64_t time;
};
DayAndTime split_timestamp(std::int64_t t) noexcept;

// Hours, minutes, seconds and microseconds of a time of day (0 <= micros < one day).
struct ClockFields {
  std::int64_t hours, minutes, seconds, micros;
};
ClockFields split_time_of_day(std::int64_t micros) noexcept;

// days_from_civil with month 1..12 and day within the month; the day count
// must fit a DATE and must not be an infinity.
std::optional<std::int32_t> checked_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// A TIMESTAMP unchanged, a DATE at its midnight; TypeMismatch "TIMESTAMP or DATE" otherwise.
Result<std::int64_t, SqlError> temporal_to_timestamp(const Value& v);

Result<Value, SqlError> eval_make_date(std::span<const Value> args);
Result<Value, SqlError> eval_make_time(std::span<const Value> args);
Result<Value, SqlError> eval_make_timestamp(std::span<const Value> args);
// AGE(a, b), or AGE(b) measured from the start of the local today.
Result<Value, SqlError> eval_age(std::span<const Value> args, const DateTimeEnv& env);
Result<Value, SqlError> eval_justify_days(std::span<const Value> args);
Result<Value, SqlError> eval_justify_hours(std::span<const Value> args);
Result<Value, SqlError> eval_justify_interval(std::span<const Value> args);
Result<Value, SqlError> eval_julianday(std::span<const Value> args);
Result<Value, SqlError> eval_unixepoch(std::span<const Value> args);
Result<Value, SqlError> eval_isfinite(std::span<const Value> args);

// The field-wise difference of AGE (years and months by the calendar, then days, then time).
Result<Interval, SqlError> timestamp_age(std::int64_t a, std::int64_t b);
Result<Interval, SqlError> justify_days(Interval iv);
Result<Interval, SqlError> justify_hours(Interval iv);
Result<Interval, SqlError> justify_interval(Interval iv);

}  // namespace viduvurar::sql
