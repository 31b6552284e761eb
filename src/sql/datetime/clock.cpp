/*
 * Turns the statement's clock instants and session zone into SQL values, and converts other values
 * to DATE, TIME, TIMESTAMP and INTERVAL. An instant comes from the environment's slot or, when
 * that is empty, from the system clock. For local results it is shifted by the zone offset, split
 * into day and time of day, and then put together again as the caller needs. Functions that return
 * an instant skip the shift. Errors travel back through VIDU_TRY, so no partly computed value
 * leaves the file.
 */
#include "sql/datetime/clock.hpp"

#include <chrono>
#include <cmath>

#include "sql/datetime/arith.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/datetime/date_conversions.hpp"
#include "sql/datetime/parse.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Matches the whole text in any letter case but trims nothing, so " now" with a space goes on to
// the ordinary parser.
bool is_now(const Value& v) { return v.as_text().size() == 3 && ascii_iequals(v.as_text(), "now"); }

// Beyond plain overflow, a product equal to one of the infinity sentinels is refused, since
// otherwise an ordinary integer would turn into an infinite timestamp.
Result<std::int64_t, SqlError> seconds_to_timestamp(std::int64_t n) {
  std::int64_t us;
  if (__builtin_mul_overflow(n, kMicrosPerSecond, &us) || us == kTimestampNegInfinity ||
      us == kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("timestamp out of range")};
  }
  return us;
}

}  // namespace

std::int64_t system_time_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

// The range check runs on the unshifted instant, before the zone lookup and the split. The
// local_*_now functions each take their part from this result, so date and time in one result come
// from the same clock reading.
Result<LocalClock, SqlError> local_clock(const DateTimeEnv& env) {
  const std::int64_t instant = env.statement_clock ? *env.statement_clock : system_time_micros();
  if (!in_calendar_range(instant))
    return Err{SqlError::invalid_timestamp_literal(calendar_range_error(instant))};
  // floor_div keeps instants before 1970 in their own second: -1 microsecond belongs to second -1,
  // where plain division would give 0 and could pick the offset of the wrong side of a zone
  // change.
  const std::int32_t offset = env.zone ? env.zone->offset_at(floor_div(instant, kMicrosPerSecond)) : 0;
  const DayAndTime local = split_timestamp(instant + static_cast<std::int64_t>(offset) * kMicrosPerSecond);
  return LocalClock{static_cast<std::int32_t>(local.day), local.time};
}

Result<std::int32_t, SqlError> local_date_now(const DateTimeEnv& env) {
  return VIDU_TRY(local_clock(env)).date;
}

Result<std::int64_t, SqlError> local_time_now(const DateTimeEnv& env) {
  return VIDU_TRY(local_clock(env)).time;
}

Result<std::int64_t, SqlError> local_timestamp_now(const DateTimeEnv& env) {
  const LocalClock c = VIDU_TRY(local_clock(env));
  // Computed in 128 bits so that the comparison below sees the true product and sum rather than a
  // wrapped one. Both bounds are inclusive because the limits themselves mean infinity.
  const __int128 t = static_cast<__int128>(c.date) * kMicrosPerDay + c.time;
  if (t <= kTimestampNegInfinity || t >= kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("timestamp out of range")};
  }
  return static_cast<std::int64_t>(t);
}

// Adds half a step away from zero and then cuts the remainder. With precision 3 the step e is
// 1000, so 1234500 becomes 1235000 and -1234500 becomes -1235000. Because % takes the sign of its
// left operand, the final cut moves toward zero on both sides, which is why the half step must
// follow the sign of v.
Result<std::int64_t, SqlError> round_to_precision(std::int64_t v, int precision) {
  if (precision >= 6) return v;
  std::int64_t e = 1;
  for (int i = precision; i < 6; ++i) e *= 10;
  std::int64_t r;
  if (v >= 0) {
    if (__builtin_add_overflow(v, e / 2, &r)) return Err{SqlError::integer_overflow()};
  } else {
    if (__builtin_sub_overflow(v, e / 2, &r)) return Err{SqlError::integer_overflow()};
  }
  return r - r % e;
}

// Yields the instant itself, without the zone shift that eval_local_timestamp applies.
Result<Value, SqlError> eval_now(const DateTimeEnv& env) {
  return Value::timestamp(env.statement_clock ? *env.statement_clock : system_time_micros());
}

Result<Value, SqlError> eval_current_timestamp(const DateTimeEnv& env, std::optional<int> precision) {
  const std::int64_t t = env.statement_clock ? *env.statement_clock : system_time_micros();
  if (!precision) return Value::timestamp(t);
  return Value::timestamp(VIDU_TRY(round_to_precision(t, *precision)));
}

// Reads statement_start rather than statement_clock, so inside a transaction it can be later than
// eval_now.
Result<Value, SqlError> eval_statement_timestamp(const DateTimeEnv& env) {
  return Value::timestamp(env.statement_start ? *env.statement_start : system_time_micros());
}

Result<Value, SqlError> eval_clock_timestamp() { return Value::timestamp(system_time_micros()); }

Result<Value, SqlError> eval_current_date(const DateTimeEnv& env) {
  return Value::date(VIDU_TRY(local_date_now(env)));
}

Result<Value, SqlError> eval_local_time(const DateTimeEnv& env, std::optional<int> precision) {
  const std::int64_t t = VIDU_TRY(local_time_now(env));
  if (!precision) return Value::time(t);
  return Value::time(VIDU_TRY(round_to_precision(t, *precision)));
}

// Rounding comes after the zone shift, so it works on the local value.
Result<Value, SqlError> eval_local_timestamp(const DateTimeEnv& env, std::optional<int> precision) {
  const std::int64_t t = VIDU_TRY(local_timestamp_now(env));
  if (!precision) return Value::timestamp(t);
  return Value::timestamp(VIDU_TRY(round_to_precision(t, *precision)));
}

Result<Value, SqlError> eval_date(std::span<const Value> args, const DateTimeEnv& env) {
  if (args.empty()) return Value::date(VIDU_TRY(local_date_now(env)));
  const Value& x = args[0];
  switch (x.tag()) {
    case ValueTag::Null: return Value::null();
    case ValueTag::Integer:
      // An integer counts seconds since 1970, not days: 86400 gives day 1. No zone offset is
      // applied.
      return Value::date(
          static_cast<std::int32_t>(split_timestamp(VIDU_TRY(seconds_to_timestamp(x.as_int()))).day));
    case ValueTag::Text:
      if (is_now(x)) return Value::date(VIDU_TRY(local_date_now(env)));
      return Value::date(VIDU_TRY(parse_date(x.as_text())));
    case ValueTag::Date: return x;
    case ValueTag::Timestamp: {
      const std::int64_t t = x.as_timestamp();
      // The infinities are sentinels and must be mapped before the split, which would turn them
      // into ordinary days.
      if (t == kTimestampNegInfinity) return Value::date(kDateNegInfinity);
      if (t == kTimestampPosInfinity) return Value::date(kDatePosInfinity);
      return Value::date(static_cast<std::int32_t>(split_timestamp(t).day));
    }
    default: return Err{SqlError::type_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", value_type_name(x))};
  }
}

Result<Value, SqlError> eval_time(std::span<const Value> args, const DateTimeEnv& env) {
  if (args.empty()) return Value::time(VIDU_TRY(local_time_now(env)));
  const Value& x = args[0];
  switch (x.tag()) {
    case ValueTag::Null: return Value::null();
    case ValueTag::Text:
      if (is_now(x)) return Value::time(VIDU_TRY(local_time_now(env)));
      return Value::time(VIDU_TRY(parse_time(x.as_text())));
    case ValueTag::Time: return x;
    case ValueTag::Timestamp: {
      const std::int64_t t = x.as_timestamp();
      // An infinite timestamp has no time of day, so the result is NULL rather than an error.
      if (t == kTimestampNegInfinity || t == kTimestampPosInfinity) return Value::null();
      return Value::time(split_timestamp(t).time);
    }
    default: return Err{SqlError::type_mismatch("TIMESTAMP, TIME, or TEXT", value_type_name(x))};
  }
}

Result<Value, SqlError> eval_datetime(std::span<const Value> args, const DateTimeEnv& env) {
  if (args.empty()) return Value::timestamp(VIDU_TRY(local_timestamp_now(env)));
  const Value& x = args[0];
  switch (x.tag()) {
    case ValueTag::Null: return Value::null();
    case ValueTag::Integer: return Value::timestamp(VIDU_TRY(seconds_to_timestamp(x.as_int())));
    case ValueTag::Text:
      if (is_now(x)) return Value::timestamp(VIDU_TRY(local_timestamp_now(env)));
      return Value::timestamp(VIDU_TRY(parse_timestamp(x.as_text())));
    case ValueTag::Date: return Value::timestamp(VIDU_TRY(date_to_timestamp(x.as_date())));
    case ValueTag::Timestamp: return x;
    default: return Err{SqlError::type_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", value_type_name(x))};
  }
}

// Folds up to seven positional arguments into three accumulators. For (1, 2, 1, 3) the months are
// 1 * 12 + 2 = 14 and the days 1 * 7 + 3 = 10. The two tables below are indexed by argument
// position and must stay in step with each other.
Result<Value, SqlError> eval_make_interval(std::span<const Value> args) {
  if (args.size() > 7) return Err{SqlError::invalid_value("MAKE_INTERVAL accepts at most 7 arguments")};
  static constexpr std::int64_t kMultiplier[7] = {
      12, 1, 7, 1, kMicrosPerHour, kMicrosPerMinute, kMicrosPerSecond};
  std::int64_t acc[3] = {0, 0, 0};  // months, days, microseconds
  static constexpr int kAccumulator[7] = {0, 0, 1, 1, 2, 2, 2};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    std::int64_t contribution;
    // A NULL argument counts as zero and does not make the whole interval NULL.
    if (v.is_null()) continue;
    if (v.is(ValueTag::Integer)) {
      if (__builtin_mul_overflow(v.as_int(), kMultiplier[i], &contribution))
        return Err{interval_out_of_range()};
    } else if (v.is(ValueTag::Real)) {
      // Only seconds keep their fraction, scaled to microseconds and rounded. Other fields are
      // truncated, so 1.9 years counts as 1 year, or 12 months.
      const double r = i == 6 ? std::nearbyint(v.as_real() * 1e6) : std::trunc(v.as_real());
      // Written as a negated condition so that NaN, which fails every comparison, is refused too.
      // The upper bound is strict because 2^63 does not fit in 64 bits, and casting such a value
      // would be undefined.
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return Err{interval_out_of_range()};
      contribution = static_cast<std::int64_t>(r);
      // Seconds were already scaled to microseconds above, so multiplying them again would be
      // wrong.
      if (i != 6 && __builtin_mul_overflow(contribution, kMultiplier[i], &contribution)) {
        return Err{interval_out_of_range()};
      }
    } else {
      return Err{SqlError::type_mismatch("numeric", value_type_name(v))};
    }
    if (__builtin_add_overflow(acc[kAccumulator[i]], contribution, &acc[kAccumulator[i]])) {
      return Err{interval_out_of_range()};
    }
  }
  // Months and days are summed in 64 bits and narrowed only here, so large arguments of opposite
  // sign may cancel out.
  if (acc[0] < INT32_MIN || acc[0] > INT32_MAX || acc[1] < INT32_MIN || acc[1] > INT32_MAX) {
    return Err{interval_out_of_range()};
  }
  return Value::interval(static_cast<std::int32_t>(acc[0]), static_cast<std::int32_t>(acc[1]), acc[2]);
}

}  // namespace viduvurar::sql
