/*
 * Evaluates SQL date/time functions in two layers: the eval_ functions settle NULLs and argument
 * types and unwrap the values, and the helpers below them do the arithmetic on day and microsecond
 * counts. NULL is tested before types, so a NULL argument gives NULL even beside one of the wrong
 * type. Errors return at the first failing step, which makes the order of the steps decide which
 * error a caller sees. Timestamps are split into a floored day and a time of day before calendar
 * fields are taken from them.
 */
#include "sql/datetime/calendar.hpp"

#include <fmt/format.h>

#include <cmath>

#include "sql/datetime/arith.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/datetime/clock.hpp"
#include "sql/datetime/date_conversions.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

bool calendar_fits32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

bool any_null(std::span<const Value> args) {
  for (const Value& v : args) {
    if (v.is_null()) return true;
  }
  return false;
}

// Accepts INTEGER only; a REAL is refused even when it holds a whole number. The label names the
// function and the field in the error text.
Result<std::int64_t, SqlError> integer_field_arg(const Value& v, const char* label) {
  if (!v.is(ValueTag::Integer)) {
    return Err{SqlError::type_mismatch(fmt::format("INTEGER ({})", label), value_type_name(v))};
  }
  return v.as_int();
}

// An INTEGER or REAL number of seconds in microseconds; nullopt when out of range.
Result<std::optional<std::int64_t>, SqlError> seconds_to_micros(const Value& v) {
  if (v.is(ValueTag::Integer)) {
    std::int64_t us;
    // Signals overflow as an empty optional rather than an error, so that make_time_checked can
    // report it together with the hour and minute.
    if (__builtin_mul_overflow(v.as_int(), kMicrosPerSecond, &us)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(us);
  }
  if (v.is(ValueTag::Real)) {
    const double r = std::nearbyint(v.as_real() * 1e6);
    if (std::isnan(r)) return std::optional<std::int64_t>();
    // A REAL beyond 64 bits is pinned to the nearest limit, since casting it would be undefined.
    // Both limits lie far outside the 60 seconds make_time_checked allows, so they are refused
    // there just like an empty result.
    if (r >= 9223372036854775808.0) return std::optional<std::int64_t>(INT64_MAX);
    if (r < -9223372036854775808.0) return std::optional<std::int64_t>(INT64_MIN);
    return std::optional<std::int64_t>(static_cast<std::int64_t>(r));
  }
  return Err{SqlError::type_mismatch("numeric seconds", value_type_name(v))};
}

Result<std::int32_t, SqlError> make_date_checked(const char* name, std::int64_t year, std::int64_t month,
                                                 std::int64_t day) {
  const auto fail = [&] {
    return Err{SqlError::invalid_date_literal(
        fmt::format("{}: date field value out of range: {}-{}-{}", name, year, month, day))};
  };
  // Casting to unsigned turns negative numbers into huge ones, so one comparison covers both ends.
  // This is only a coarse filter: month 13 passes here and is refused by checked_days_from_civil.
  if (static_cast<std::uint64_t>(day) > 255 || static_cast<std::uint64_t>(month) > 255 || year == 0)
    return fail();
  // Input years have no year 0, and negative ones count back from -1. Adding one maps them to
  // astronomical years: -1 becomes 0 and -44 becomes -43.
  const std::int64_t astronomical = year < 0 ? year + 1 : year;
  if (!calendar_fits32(astronomical)) return fail();
  const auto days = checked_days_from_civil(astronomical, month, day);
  if (!days) return fail();
  return *days;
}

Result<std::int64_t, SqlError> make_time_checked(const char* name, std::int64_t hour, std::int64_t minute,
                                                 const Value& seconds) {
  const std::optional<std::int64_t> us = VIDU_TRY(seconds_to_micros(seconds));
  // Limiting each field first keeps the products below from overflowing. Sixty seconds are allowed
  // and carry over, so 10:30:60 gives 10:31:00.
  if (us && static_cast<std::uint64_t>(hour) <= 24 && static_cast<std::uint64_t>(minute) <= 59 &&
      static_cast<std::uint64_t>(*us) <= 60'000'000) {
    const std::int64_t total = hour * kMicrosPerHour + minute * kMicrosPerMinute + *us;
    // The total may equal a full day, so 24:00:00 and 23:59:60 are both accepted with the same
    // value, while 24:00:01 is refused.
    if (total <= kMicrosPerDay) return total;
  }
  // Seconds can only be INTEGER or REAL at this point, because seconds_to_micros has already
  // returned an error for other types.
  std::string secs;
  if (seconds.is(ValueTag::Integer)) {
    secs = fmt::format("{}", seconds.as_int());
  } else {
    append_real(secs, seconds.as_real());
  }
  return Err{SqlError::invalid_time_literal(
      fmt::format("{}: time field value out of range: {}:{}:{}", name, hour, minute, secs))};
}

// Converts first, so a single infinity test serves both DATE and TIMESTAMP arguments. The function
// name is used only in the error text.
Result<std::int64_t, SqlError> finite_timestamp_arg(const Value& v, const char* function) {
  const std::int64_t t = VIDU_TRY(temporal_to_timestamp(v));
  if (t == kTimestampNegInfinity || t == kTimestampPosInfinity) {
    return Err{SqlError::invalid_value(fmt::format("{} is not defined for infinite timestamps", function))};
  }
  return t;
}

Result<Interval, SqlError> interval_arg(const Value& v) {
  if (!v.is(ValueTag::Interval)) return Err{SqlError::type_mismatch("INTERVAL", value_type_name(v))};
  return v.as_interval();
}

}  // namespace

std::string calendar_range_error(std::int64_t t) {
  return fmt::format("instant {} is outside the supported range {}..={} microseconds", t, kCalendarMinMicros,
                     kCalendarMaxMicros);
}

std::string value_type_name(const Value& v) { return fmt_data_type(type_of(v)); }

DayAndTime split_timestamp(std::int64_t t) noexcept {
  // Floor division keeps the time of day non-negative before 1970: -1 microsecond is day -1 with
  // time 86,399,999,999.
  const std::int64_t day = floor_div(t, kMicrosPerDay);
  return DayAndTime{day, t - day * kMicrosPerDay};
}

ClockFields split_time_of_day(std::int64_t micros) noexcept {
  ClockFields c;
  // Takes off the largest unit first and passes the rest down. 3,661,000,005 gives 1 hour, 1
  // minute, 1 second and 5 microseconds.
  c.hours = micros / kMicrosPerHour;
  micros -= c.hours * kMicrosPerHour;
  c.minutes = micros / kMicrosPerMinute;
  micros -= c.minutes * kMicrosPerMinute;
  c.seconds = micros / kMicrosPerSecond;
  c.micros = micros - c.seconds * kMicrosPerSecond;
  return c;
}

std::optional<std::int32_t> checked_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Must come before the casts to unsigned below, which would turn a negative month or day into a
  // large positive one.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // Years beyond any 32-bit day count are refused before the arithmetic.
  if (year < -6'000'000 || year > 6'000'000) return std::nullopt;
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A day count equal to an infinity marker would be read back as an infinite date, so it is
  // refused like an overflow.
  if (!calendar_fits32(days) || days == kDateNegInfinity || days == kDatePosInfinity) return std::nullopt;
  return static_cast<std::int32_t>(days);
}

Result<std::int64_t, SqlError> temporal_to_timestamp(const Value& v) {
  if (v.is(ValueTag::Timestamp)) return v.as_timestamp();
  if (v.is(ValueTag::Date)) return date_to_timestamp(v.as_date());
  return Err{SqlError::type_mismatch("TIMESTAMP or DATE", value_type_name(v))};
}

Result<Value, SqlError> eval_make_date(std::span<const Value> args) {
  if (any_null(args)) return Value::null();
  const std::int64_t y = VIDU_TRY(integer_field_arg(args[0], "MAKE_DATE year"));
  const std::int64_t m = VIDU_TRY(integer_field_arg(args[1], "MAKE_DATE month"));
  const std::int64_t d = VIDU_TRY(integer_field_arg(args[2], "MAKE_DATE day"));
  return Value::date(VIDU_TRY(make_date_checked("make_date", y, m, d)));
}

Result<Value, SqlError> eval_make_time(std::span<const Value> args) {
  if (any_null(args)) return Value::null();
  const std::int64_t h = VIDU_TRY(integer_field_arg(args[0], "MAKE_TIME hour"));
  const std::int64_t m = VIDU_TRY(integer_field_arg(args[1], "MAKE_TIME minute"));
  // The seconds are passed as a Value because they may be INTEGER or REAL, unlike the hour and
  // minute.
  return Value::time(VIDU_TRY(make_time_checked("make_time", h, m, args[2])));
}

Result<Value, SqlError> eval_make_timestamp(std::span<const Value> args) {
  if (any_null(args)) return Value::null();
  const std::int64_t y = VIDU_TRY(integer_field_arg(args[0], "MAKE_TIMESTAMP year"));
  const std::int64_t mo = VIDU_TRY(integer_field_arg(args[1], "MAKE_TIMESTAMP month"));
  const std::int64_t d = VIDU_TRY(integer_field_arg(args[2], "MAKE_TIMESTAMP day"));
  // The date is validated before the time arguments are even type-checked, so an invalid date is
  // reported ahead of an hour of the wrong type.
  const std::int32_t days = VIDU_TRY(make_date_checked("make_timestamp", y, mo, d));
  const std::int64_t h = VIDU_TRY(integer_field_arg(args[3], "MAKE_TIMESTAMP hour"));
  const std::int64_t mi = VIDU_TRY(integer_field_arg(args[4], "MAKE_TIMESTAMP min"));
  const std::int64_t micros = VIDU_TRY(make_time_checked("make_timestamp", h, mi, args[5]));
  // A 32-bit day count times the microseconds of a day can exceed 64 bits, hence the wider type. A
  // time of 24:00:00 lands on midnight of the next day.
  const __int128 t = static_cast<__int128>(days) * kMicrosPerDay + micros;
  if (t <= kTimestampNegInfinity || t >= kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("timestamp out of range")};
  }
  return Value::timestamp(static_cast<std::int64_t>(t));
}

// Subtracts the calendar fields and then borrows from the next larger unit wherever one is
// negative. From 2024-01-31 to 2024-03-01 the fields differ by 2 months and -30 days; borrowing
// the 31 days of January leaves 1 month and 1 day.
Result<Interval, SqlError> timestamp_age(std::int64_t a, std::int64_t b) {
  if (a == kTimestampNegInfinity || a == kTimestampPosInfinity || b == kTimestampNegInfinity ||
      b == kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("cannot subtract infinite timestamps")};
  }
  const DayAndTime sa = split_timestamp(a), sb = split_timestamp(b);
  const CivilDate ca = civil_from_days(sa.day), cb = civil_from_days(sb.day);
  // Multiplying by s makes the calculation run from the earlier to the later instant, and the sign
  // is put back at the end. Swapping the arguments therefore only flips the sign of the result.
  const std::int64_t s = a >= b ? 1 : -1;
  std::int64_t dy = s * (ca.year - cb.year);
  std::int64_t dm = s * (static_cast<std::int64_t>(ca.month) - cb.month);
  std::int64_t dd = s * (static_cast<std::int64_t>(ca.day) - cb.day);
  std::int64_t dt = s * (sa.time - sb.time);
  if (dt < 0) {
    dt += kMicrosPerDay;
    dd -= 1;
  }
  const CivilDate& earlier = a < b ? ca : cb;
  // The borrowed month has the length of the earlier instant's month. Its day is never above that
  // length, so one borrow is enough even after a day was lent to the time.
  const std::int64_t month_length = days_in_month(earlier.year, earlier.month);
  while (dd < 0) {
    dd += month_length;
    dm -= 1;
  }
  while (dm < 0) {
    dm += 12;
    dy -= 1;
  }
  const std::int64_t months = s * (dy * 12 + dm);
  if (!calendar_fits32(months)) return Err{interval_out_of_range()};
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(s * dd), s * dt};
}

Result<Value, SqlError> eval_age(std::span<const Value> args, const DateTimeEnv& env) {
  if (any_null(args)) return Value::null();
  if (args.size() == 1) {
    // With one argument, the argument is the instant subtracted from today. The clock is read
    // first, so its error is returned ahead of a type mismatch.
    const std::int64_t today = VIDU_TRY(date_to_timestamp(VIDU_TRY(local_date_now(env))));
    const std::int64_t b = VIDU_TRY(temporal_to_timestamp(args[0]));
    return Value::interval(VIDU_TRY(timestamp_age(today, b)));
  }
  const std::int64_t a = VIDU_TRY(temporal_to_timestamp(args[0]));
  const std::int64_t b = VIDU_TRY(temporal_to_timestamp(args[1]));
  return Value::interval(VIDU_TRY(timestamp_age(a, b)));
}

// Moves whole 30-day groups into months and leaves the microseconds alone. For 2 months -35 days
// the carry is -1, leaving 1 month -5 days; the sign fix then gives 0 months 25 days.
Result<Interval, SqlError> justify_days(Interval iv) {
  const std::int32_t carry = iv.days / 30;
  std::int64_t days = iv.days - carry * 30;
  std::int64_t months = static_cast<std::int64_t>(iv.months) + carry;
  if (!calendar_fits32(months)) return Err{interval_out_of_range()};
  // Both branches move months toward zero, so the range check above still holds afterwards.
  if (months > 0 && days < 0) {
    days += 30;
    months -= 1;
  } else if (months < 0 && days > 0) {
    days -= 30;
    months += 1;
  }
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), iv.micros};
}

namespace {
// The day and microsecond sign fix shared by JUSTIFY_HOURS and JUSTIFY_INTERVAL.
void fix_day_sign(std::int64_t& days, std::int64_t& micros) {
  // Needs micros to be less than a day in size; then days and micros end up with the same sign or
  // one of them zero. 1 day -1 hour becomes 0 days 23 hours.
  if (days > 0 && micros < 0) {
    micros += kMicrosPerDay;
    days -= 1;
  } else if (days < 0 && micros > 0) {
    micros -= kMicrosPerDay;
    days += 1;
  }
}
}  // namespace

Result<Interval, SqlError> justify_hours(Interval iv) {
  // Whole days leave the microseconds before the signs are fixed. For -3 days 36 hours this gives
  // -2 days 12 hours, and fix_day_sign turns that into -1 day -12 hours. Months are not touched.
  std::int64_t days = static_cast<std::int64_t>(iv.days) + iv.micros / kMicrosPerDay;
  std::int64_t micros = iv.micros % kMicrosPerDay;
  if (!calendar_fits32(days)) return Err{interval_out_of_range()};
  fix_day_sign(days, micros);
  return Interval{iv.months, static_cast<std::int32_t>(days), micros};
}

Result<Interval, SqlError> justify_interval(Interval iv) {
  std::int64_t months = iv.months, days = iv.days, micros = iv.micros;
  // When days and microseconds have the same sign, days give up their whole months first. 59 days
  // 24 hours becomes 1 month 29 days here; the steps below add the day from the hours and reach 2
  // months.
  if ((days > 0 && micros > 0) || (days < 0 && micros < 0)) {
    months += days / 30;
    days %= 30;
    if (!calendar_fits32(months)) return Err{interval_out_of_range()};
  }
  days += micros / kMicrosPerDay;
  micros %= kMicrosPerDay;
  months += days / 30;
  days %= 30;
  if (!calendar_fits32(months)) return Err{interval_out_of_range()};
  // The zero-day case matters because fix_day_sign does nothing when days is 0. 1 month -1 hour
  // becomes 30 days -1 hour here and 29 days 23 hours below, so this borrow has to run before that
  // call.
  if (months > 0 && (days < 0 || (days == 0 && micros < 0))) {
    days += 30;
    months -= 1;
  } else if (months < 0 && (days > 0 || (days == 0 && micros > 0))) {
    days -= 30;
    months += 1;
  }
  fix_day_sign(days, micros);
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), micros};
}

Result<Value, SqlError> eval_justify_days(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  return Value::interval(VIDU_TRY(justify_days(VIDU_TRY(interval_arg(args[0])))));
}

Result<Value, SqlError> eval_justify_hours(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  return Value::interval(VIDU_TRY(justify_hours(VIDU_TRY(interval_arg(args[0])))));
}

Result<Value, SqlError> eval_justify_interval(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  return Value::interval(VIDU_TRY(justify_interval(VIDU_TRY(interval_arg(args[0])))));
}

Result<Value, SqlError> eval_julianday(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  const DayAndTime s = split_timestamp(VIDU_TRY(finite_timestamp_arg(args[0], "JULIANDAY")));
  // Day and time are converted separately because each fits a double exactly, while a full
  // microsecond count may not. Day 0 at noon gives 2440587.5 + 0.5 = 2440588.
  return Value::real((static_cast<double>(s.day) + 2440587.5) + static_cast<double>(s.time) / 86400000000.0);
}

Result<Value, SqlError> eval_unixepoch(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  const std::int64_t t = VIDU_TRY(finite_timestamp_arg(args[0], "UNIXEPOCH"));
  // Only these two words, in either letter case, select the fractional result. Any other second
  // argument, NULL included, is ignored without an error.
  if (args.size() >= 2 && args[1].is(ValueTag::Text) &&
      (ascii_iequals(args[1].as_text(), "subsec") || ascii_iequals(args[1].as_text(), "subsecond"))) {
    return Value::real(static_cast<double>(t) / 1000000.0);
  }
  // Integer division drops the fraction toward zero: 1,500,000 gives 1 and -1,500,000 gives -1.
  return Value::integer(t / kMicrosPerSecond);
}

Result<Value, SqlError> eval_isfinite(std::span<const Value> args) {
  const Value& v = args[0];
  if (v.is_null()) return Value::null();
  if (v.is(ValueTag::Date))
    return Value::boolean(v.as_date() != kDateNegInfinity && v.as_date() != kDatePosInfinity);
  if (v.is(ValueTag::Timestamp)) {
    return Value::boolean(v.as_timestamp() != kTimestampNegInfinity &&
                          v.as_timestamp() != kTimestampPosInfinity);
  }
  // Values of other types, INTERVAL among them, count as finite; no type error is raised.
  return Value::boolean(true);
}

}  // namespace viduvurar::sql
