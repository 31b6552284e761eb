// Exact arithmetic on TIME, DATE, TIMESTAMP and INTERVAL values: interval sums,
// negation and scaling, moving dates by days, adding intervals to times,
// dates and timestamps, and differences of dates, times and timestamps.
//
// Every operation yields an in-range value or an error; overflow is never
// silent. Intervals keep their three fields apart: only scaling by a REAL
// carries fractional months and days into smaller fields (30-day months,
// 86,400-second days, rounded to whole microseconds, ties to even). Infinite
// dates and timestamps pass through additions unchanged and refuse
// subtraction.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

inline constexpr std::int64_t kMicrosPerMinute = 60'000'000;
inline constexpr std::int64_t kMicrosPerHour = 3'600'000'000;

// InvalidValue "interval out of range".
SqlError interval_out_of_range();

Result<Interval, SqlError> interval_add(Interval a, Interval b);
Result<Interval, SqlError> interval_sub(Interval a, Interval b);
Result<Interval, SqlError> interval_negate(Interval a);
Result<Interval, SqlError> interval_mul_int(Interval a, std::int64_t n);
// INTERVAL times or divided by a REAL (DivisionByZero for a zero divisor).
Result<Interval, SqlError> interval_mul_div(Interval a, double f, bool divide);
// The same over fields held as doubles (sums of many intervals, which may lie
// outside the fields' own ranges before scaling).
Result<Interval, SqlError> interval_fields_mul_div(double months, double days, double micros, double f,
                                                   bool divide);

// TIME + INTERVAL, wrapping around midnight; months or days are refused.
Result<std::int64_t, SqlError> time_plus_interval(std::int64_t time, Interval iv);
// TIME - TIME: the difference held in microseconds.
Interval time_minus_time(std::int64_t a, std::int64_t b);

Result<std::int32_t, SqlError> date_plus_days(std::int32_t date, std::int64_t n);
Result<std::int32_t, SqlError> date_minus_days(std::int32_t date, std::int64_t n);
Result<std::int64_t, SqlError> date_minus_date(std::int32_t a, std::int32_t b);
// DATE + INTERVAL: a TIMESTAMP.
Result<std::int64_t, SqlError> date_plus_interval(std::int32_t date, Interval iv);
// Calendar months first (the day of month limited to the new month's
// length), then whole days and microseconds.
Result<std::int64_t, SqlError> timestamp_plus_interval(std::int64_t ts, Interval iv);
// (0 months, whole days, the remainder in microseconds, both with the sign of a - b).
Result<Interval, SqlError> timestamp_minus_timestamp(std::int64_t a, std::int64_t b);

}  // namespace viduvurar::sql
