/*
 * Computes on dates as 32-bit day counts, on times and timestamps as 64-bit microsecond counts,
 * and on intervals as three separate fields. Results are formed with overflow builtins or in a
 * wider type and range-checked before being narrowed. The infinity markers of DATE and TIMESTAMP
 * are plain integers, so they have to be tested for before calculating, and the additions refuse a
 * finite result that lands on one. Several entry points only prepare arguments for another:
 * date_minus_days for date_plus_days, date_plus_interval for timestamp_plus_interval.
 */
#include "sql/datetime/arith.hpp"

#include <cmath>
#include <limits>

#include "sql/datetime/civil.hpp"
#include "sql/datetime/date_conversions.hpp"

namespace viduvurar::sql {
namespace {

bool fits32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Whether a double lies in [-2^31, 2^31) (NaN does not).
bool in_int32_range(double v) { return v >= -2147483648.0 && v < 2147483648.0; }

}  // namespace

SqlError interval_out_of_range() { return SqlError::invalid_value("interval out of range"); }

// Adds field by field with no carrying, so 20 days plus 20 days stays 40 days. One overflowing
// field fails the whole sum, and the partly filled r is dropped.
Result<Interval, SqlError> interval_add(Interval a, Interval b) {
  Interval r;
  if (__builtin_add_overflow(a.months, b.months, &r.months) ||
      __builtin_add_overflow(a.days, b.days, &r.days) ||
      __builtin_add_overflow(a.micros, b.micros, &r.micros)) {
    return Err{interval_out_of_range()};
  }
  return r;
}

Result<Interval, SqlError> interval_sub(Interval a, Interval b) {
  Interval r;
  if (__builtin_sub_overflow(a.months, b.months, &r.months) ||
      __builtin_sub_overflow(a.days, b.days, &r.days) ||
      __builtin_sub_overflow(a.micros, b.micros, &r.micros)) {
    return Err{interval_out_of_range()};
  }
  return r;
}

Result<Interval, SqlError> interval_negate(Interval a) {
  // The smallest value of a signed type has no positive counterpart, so negating it would
  // overflow.
  if (a.months == INT32_MIN || a.days == INT32_MIN || a.micros == INT64_MIN)
    return Err{interval_out_of_range()};
  return Interval{-a.months, -a.days, -a.micros};
}

Result<Interval, SqlError> interval_mul_int(Interval a, std::int64_t n) {
  std::int64_t months, days, micros;
  // Months and days are multiplied in 64 bits and then tested for 32, because n itself may be far
  // outside the 32-bit range.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(a.months), n, &months) || !fits32(months) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(a.days), n, &days) || !fits32(days) ||
      __builtin_mul_overflow(a.micros, n, &micros)) {
    return Err{interval_out_of_range()};
  }
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), micros};
}

Result<Interval, SqlError> interval_mul_div(Interval a, double f, bool divide) {
  return interval_fields_mul_div(a.months, a.days, static_cast<double>(a.micros), f, divide);
}

// Fractions move only downwards, from months to days to microseconds. For 1 month 1 day times
// 1.25, m and d are both 1.25; the quarter month gives 7.5 carry days, and the half day plus the
// quarter day give 64,800 seconds. The result is 1 month, 8 days and 18 hours.
Result<Interval, SqlError> interval_fields_mul_div(double months, double days, double micros, double f,
                                                   bool divide) {
  if (std::isnan(f)) return Err{interval_out_of_range()};
  if (std::isinf(f)) {
    // Dividing by infinity gives zero. Zero times infinity would be NaN in floating point, so an
    // all-zero interval is answered here as well.
    if (divide || (months == 0 && days == 0 && micros == 0)) return Interval{0, 0, 0};
    return Err{interval_out_of_range()};
  }
  if (divide && f == 0.0) return Err{SqlError::division_by_zero()};
  const auto apply = [&](double v) { return divide ? v / f : v * f; };
  const double m = apply(months);
  // The range test must precede the cast below, since converting an out-of-range double to an
  // integer is undefined.
  if (!in_int32_range(m)) return Err{interval_out_of_range()};
  const double mi = std::trunc(m);
  const double d = apply(days);
  if (!in_int32_range(d)) return Err{interval_out_of_range()};
  std::int64_t di = static_cast<std::int64_t>(std::trunc(d));
  // Rounding to a millionth of a day removes binary noise before truncation. For 1 month times 1.9
  // the product is slightly under 27, and truncating it directly would lose a day.
  const double carry_days = std::nearbyint((m - mi) * 30.0 * 1e6) / 1e6;
  double secs =
      std::nearbyint((carry_days - std::trunc(carry_days) + (d - std::trunc(d))) * 86400.0 * 1e6) / 1e6;
  // Two day fractions can add up to a day or more: 0.75 and 0.5 give 108,000 seconds, which become
  // one day and 21,600 seconds.
  if (std::fabs(secs) >= 86400.0) {
    const double k = std::trunc(secs / 86400.0);
    di += static_cast<std::int64_t>(k);
    if (!fits32(di)) return Err{interval_out_of_range()};
    secs -= k * 86400.0;
  }
  const std::int64_t whole_days = di + static_cast<std::int64_t>(std::trunc(carry_days));
  if (!fits32(whole_days)) return Err{interval_out_of_range()};
  const double us = std::nearbyint(secs * 1e6 + apply(micros));
  // The negated form also refuses NaN. The upper bound is exclusive because 2^63 itself does not
  // fit the result.
  if (!(us >= -9223372036854775808.0 && us < 9223372036854775808.0)) return Err{interval_out_of_range()};
  return Interval{static_cast<std::int32_t>(mi), static_cast<std::int32_t>(whole_days), static_cast<std::int64_t>(us)};
}

Result<std::int64_t, SqlError> time_plus_interval(std::int64_t time, Interval iv) {
  if (iv.months != 0 || iv.days != 0)
    return Err{SqlError::invalid_value("cannot add month/day interval to TIME")};
  // The sum is taken in 128 bits because iv.micros may be close to the 64-bit limits. The
  // remainder keeps the sign of the sum, so 01:00 minus 2 hours gives -1 hour and one added day
  // makes it 23:00.
  const __int128 sum = static_cast<__int128>(time) + iv.micros;
  __int128 r = sum % kMicrosPerDay;
  if (r < 0) r += kMicrosPerDay;
  return static_cast<std::int64_t>(r);
}

Interval time_minus_time(std::int64_t a, std::int64_t b) {
  // Both lie within one day; the unsigned difference only guards against damaged values.
  return Interval{0, 0, static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b))};
}

Result<std::int32_t, SqlError> date_plus_days(std::int32_t date, std::int64_t n) {
  // An infinite date stays as it is whatever n is, so no overflow check applies to it.
  if (date == kDateNegInfinity || date == kDatePosInfinity) return date;
  std::int64_t r;
  if (__builtin_add_overflow(static_cast<std::int64_t>(date), n, &r) || !fits32(r) || r == kDateNegInfinity ||
      r == kDatePosInfinity) {
    return Err{SqlError::invalid_value("date out of range")};
  }
  return static_cast<std::int32_t>(r);
}

Result<std::int32_t, SqlError> date_minus_days(std::int32_t date, std::int64_t n) {
  // -n of the smallest 64-bit value overflows; no finite date moves that far anyway.
  if (n == INT64_MIN && date != kDateNegInfinity && date != kDatePosInfinity) {
    return Err{SqlError::invalid_value("date out of range")};
  }
  // Only an infinite date gets here with the smallest n. It ignores the day count, so 0 stands in
  // for the negation that cannot be formed.
  return date_plus_days(date, n == INT64_MIN ? 0 : -n);
}

Result<std::int64_t, SqlError> date_minus_date(std::int32_t a, std::int32_t b) {
  if (a == kDateNegInfinity || a == kDatePosInfinity || b == kDateNegInfinity || b == kDatePosInfinity) {
    return Err{SqlError::invalid_value("cannot subtract infinite dates")};
  }
  return static_cast<std::int64_t>(a) - b;
}

Result<std::int64_t, SqlError> date_plus_interval(std::int32_t date, Interval iv) {
  return timestamp_plus_interval(VIDU_TRY(date_to_timestamp(date)), iv);
}

Result<std::int64_t, SqlError> timestamp_plus_interval(std::int64_t ts, Interval iv) {
  if (ts == kTimestampNegInfinity || ts == kTimestampPosInfinity) return ts;
  std::int64_t day = floor_div(ts, kMicrosPerDay);
  const std::int64_t tod = ts - day * kMicrosPerDay;
  if (iv.months != 0) {
    // Counts months from year 0 so that one floor division handles year changes in both
    // directions. 2024-01-31 plus 1 month has index 24289, which is year 2024 and month 2, and the
    // day drops from 31 to 29.
    const CivilDate c = civil_from_days(day);
    const std::int64_t index = c.year * 12 + (c.month - 1) + iv.months;
    const std::int64_t year = floor_div(index, 12);
    const auto month = static_cast<unsigned>(index - year * 12 + 1);
    const unsigned dom = std::min(c.day, days_in_month(year, month));
    day = days_from_civil(year, month, dom);
  }
  // Uses 128 bits because a day count times the microseconds of a day can exceed 64 bits before
  // the range test.
  const __int128 r = (static_cast<__int128>(day) + iv.days) * kMicrosPerDay + tod + iv.micros;
  if (r <= kTimestampNegInfinity || r >= kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("timestamp out of range")};
  }
  return static_cast<std::int64_t>(r);
}

Result<Interval, SqlError> timestamp_minus_timestamp(std::int64_t a, std::int64_t b) {
  if (a == kTimestampNegInfinity || a == kTimestampPosInfinity || b == kTimestampNegInfinity ||
      b == kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("cannot subtract infinite timestamps")};
  }
  std::int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff)) return Err{interval_out_of_range()};
  // Division and remainder both truncate toward zero, so -36 hours becomes -1 day and -12 hours.
  // The quotient of any 64-bit difference is below 107 million in size and fits the days field.
  return Interval{0, static_cast<std::int32_t>(diff / kMicrosPerDay), diff % kMicrosPerDay};
}

}  // namespace viduvurar::sql
