// The clocks of the date/time functions: the statement's clock instants and
// zone handed in explicitly (`DateTimeEnv`), the local date and time in that
// zone, precision rounding, the clock functions (NOW, CURRENT_TIMESTAMP,
// TRANSACTION_TIMESTAMP, STATEMENT_TIMESTAMP, CLOCK_TIMESTAMP, CURRENT_DATE,
// CURRENT_TIME, LOCALTIME, LOCALTIMESTAMP), the conversions DATE, TIME and
// DATETIME, and MAKE_INTERVAL.
//
// Nothing here reads thread-local state: the evaluator fills a DateTimeEnv
// from its statement context. An empty clock slot means "read the system
// clock now"; an empty zone means UTC. CLOCK_TIMESTAMP always reads the
// system clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

struct DateTimeEnv {
  std::optional<std::int64_t>
      statement_clock;  // transaction start inside BEGIN..COMMIT, else statement start
  std::optional<std::int64_t> statement_start;
  std::optional<TimeZone> zone;  // the session time zone
};

// The system wall clock in microseconds since 1970 (nanoseconds truncated).
std::int64_t system_time_micros();

// The local date (day count) and time of day now in the statement zone.
struct LocalClock {
  std::int32_t date;
  std::int64_t time;
};
Result<LocalClock, SqlError> local_clock(const DateTimeEnv& env);
Result<std::int32_t, SqlError> local_date_now(const DateTimeEnv& env);
Result<std::int64_t, SqlError> local_time_now(const DateTimeEnv& env);
Result<std::int64_t, SqlError> local_timestamp_now(const DateTimeEnv& env);

// Rounds microseconds to `precision` (0..6) fractional digits, halves away
// from zero; IntegerOverflow when the rounding step overflows.
Result<std::int64_t, SqlError> round_to_precision(std::int64_t v, int precision);

// Precisions are already validated to 0..6 by the caller.
Result<Value, SqlError> eval_now(const DateTimeEnv& env);  // also TRANSACTION_TIMESTAMP
Result<Value, SqlError> eval_current_timestamp(const DateTimeEnv& env, std::optional<int> precision);
Result<Value, SqlError> eval_statement_timestamp(const DateTimeEnv& env);
Result<Value, SqlError> eval_clock_timestamp();
Result<Value, SqlError> eval_current_date(const DateTimeEnv& env);
Result<Value, SqlError> eval_local_time(const DateTimeEnv& env,
                                        std::optional<int> precision);  // CURRENT_TIME, LOCALTIME
Result<Value, SqlError> eval_local_timestamp(const DateTimeEnv& env, std::optional<int> precision);

// DATE(x, ...), TIME(x, ...), DATETIME(x, ...): only the first argument is used.
Result<Value, SqlError> eval_date(std::span<const Value> args, const DateTimeEnv& env);
Result<Value, SqlError> eval_time(std::span<const Value> args, const DateTimeEnv& env);
Result<Value, SqlError> eval_datetime(std::span<const Value> args, const DateTimeEnv& env);

// MAKE_INTERVAL(years, months, weeks, days, hours, mins, secs), 0 to 7 arguments.
Result<Value, SqlError> eval_make_interval(std::span<const Value> args);

}  // namespace viduvurar::sql
