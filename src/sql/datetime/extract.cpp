/*
 * Implements field extraction, truncation and binning for the date and time types. Each eval
 * function handles NULL arguments first, lower-cases a field or unit name where it takes one, and
 * dispatches on the value's tag to a helper for that type. Timestamps are split into a day and a
 * time of day, so they share the day logic with DATE. Infinite values are sorted out before any
 * calendar arithmetic, and results that could leave the finite range are computed in 128 bits and
 * checked before narrowing.
 */
#include "sql/datetime/extract.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "sql/datetime/arith.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Needed for days before 1970, where % gives a negative remainder: for -1 and 7 it turns -1 into
// 6. Expects b to be positive.
std::int64_t mod_nonneg(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

SqlError refused(std::string_view field, const char* kind) {
  return SqlError::invalid_extract_field(fmt::format("{} from {}", field, kind));
}

// The BC-shifted year that EXTRACT reports (1 BC is -1).
std::int64_t reported_year(std::int64_t y) { return y > 0 ? y : y - 1; }

// Fields of the time of day (TIME, or a TIMESTAMP's time); nullopt-like `false` when not a time field.
bool extract_time_field(std::string_view f, std::int64_t t, Value& out) {
  // The microseconds and milliseconds fields include the whole seconds of the minute: at
  // 12:30:05.25 they are 5250000 and 5250.0.
  const std::int64_t in_minute = t % kMicrosPerMinute;
  if (f == "microseconds") {
    out = Value::integer(in_minute);
  } else if (f == "milliseconds") {
    out = Value::real(static_cast<double>(in_minute) / 1000.0);
  } else if (f == "second") {
    const std::int64_t s = in_minute / kMicrosPerSecond, us = in_minute % kMicrosPerSecond;
    // The result type depends on the value: an integer for a whole second, a real when there is a
    // fraction.
    out = us == 0 ? Value::integer(s) : Value::real(static_cast<double>(s) + static_cast<double>(us) / 1e6);
  } else if (f == "minute") {
    out = Value::integer(t % kMicrosPerHour / kMicrosPerMinute);
  } else if (f == "hour") {
    out = Value::integer(t / kMicrosPerHour);
  } else {
    return false;
  }
  return true;
}

// Fields of a finite calendar day; false when not a date field.
bool extract_date_field(std::string_view f, std::int64_t days, Value& out) {
  const CivilDate c = civil_from_days(days);
  const std::int64_t y = c.year;
  if (f == "day") {
    out = Value::integer(c.day);
  } else if (f == "month") {
    out = Value::integer(c.month);
  } else if (f == "year") {
    out = Value::integer(reported_year(y));
  } else if (f == "quarter") {
    out = Value::integer((c.month - 1) / 3 + 1);
  } else if (f == "dow") {
    // Day 0 was a Thursday, which must come out as 4 with Sunday as 0, hence the shift by 4.
    out = Value::integer(mod_nonneg(days + 4, 7));
  } else if (f == "isodow") {
    const std::int64_t dow = mod_nonneg(days + 4, 7);
    out = Value::integer(dow == 0 ? 7 : dow);
  } else if (f == "doy") {
    out = Value::integer(days - days_from_civil(y, 1, 1) + 1);
  } else if (f == "week" || f == "isoyear") {
    // An ISO week belongs to the year that holds its Thursday. The remainder is the number of days
    // since Monday, so this finds the Thursday of the same week. For Friday 2021-01-01 that is
    // 2020-12-31, 365 days after 2020-01-01, which gives week 365 / 7 + 1 = 53 of ISO year 2020.
    const std::int64_t thursday = days - mod_nonneg(days + 3, 7) + 3;
    const std::int64_t ty = civil_from_days(thursday).year;
    if (f == "week") {
      out = Value::integer((thursday - days_from_civil(ty, 1, 1)) / 7 + 1);
    } else {
      out = Value::integer(reported_year(ty));
    }
  } else if (f == "decade") {
    // Rounds down for negative years too: -1 and -10 both give -1, and -11 gives -2.
    out = Value::integer(y >= 0 ? y / 10 : -((9 - y) / 10));
  } else if (f == "century") {
    // Centuries start in years ending in 01 and there is no century 0: 2000 gives 20, 2001 gives
    // 21, year 0 (1 BC) gives -1 and year -100 gives -2. The millennium below follows the same
    // pattern.
    out = Value::integer(y > 0 ? (y - 1) / 100 + 1 : -((-y) / 100) - 1);
  } else if (f == "millennium") {
    out = Value::integer(y > 0 ? (y - 1) / 1000 + 1 : -((-y) / 1000) - 1);
  } else {
    return false;
  }
  return true;
}

// EXTRACT of an infinite DATE or TIMESTAMP.
Result<Value, SqlError> extract_infinite(std::string_view f, bool negative, const char* kind) {
  static constexpr std::string_view kSigned[] = {"year",    "epoch",   "decade",    "julian",
                                                 "century", "isoyear", "millennium"};
  static constexpr std::string_view kNull[] = {"day",    "dow",     "doy",          "hour",
                                               "week",   "month",   "minute",       "second",
                                               "isodow", "quarter", "milliseconds", "microseconds"};
  for (std::string_view n : kSigned) {
    if (f == n) return Value::real(negative ? -kInf : kInf);
  }
  for (std::string_view n : kNull) {
    if (f == n) return Value::null();
  }
  return Err{refused(f, kind)};
}

// Division and remainder both round toward zero, so each part keeps the interval's sign: minus 90
// minutes reads as hour -1 and minute -30. Months, days and microseconds are never carried into
// one another, so hour can exceed 23.
Result<Value, SqlError> extract_interval(std::string_view f, Interval iv) {
  const std::int64_t u = iv.micros;
  if (f == "microseconds") return Value::integer(u % kMicrosPerMinute);
  if (f == "second") {
    const std::int64_t r = u % kMicrosPerMinute;
    if (r % kMicrosPerSecond == 0) return Value::integer(r / kMicrosPerSecond);
    return Value::real(static_cast<double>(r / kMicrosPerSecond) +
                       static_cast<double>(r % kMicrosPerSecond) / 1e6);
  }
  if (f == "minute") return Value::integer(u % kMicrosPerHour / kMicrosPerMinute);
  if (f == "hour") return Value::integer(u / kMicrosPerHour);
  if (f == "epoch") {
    // Counts a whole year as 365.25 days and each leftover month as 30. Fourteen months are 365.25
    // + 60 = 425.25 days, or 36741600 seconds.
    const double days = static_cast<double>(iv.days) + static_cast<double>(iv.months % 12) * 30.0 +
                        static_cast<double>(iv.months / 12) * 365.25;
    return Value::real(static_cast<double>(u) / 1e6 + days * 86400.0);
  }
  if (f == "day") return Value::integer(iv.days);
  if (f == "month") return Value::integer(iv.months % 12);
  if (f == "year") return Value::integer(iv.months / 12);
  return Err{refused(f, "INTERVAL")};
}

Result<std::int64_t, SqlError> trunc_time(std::string_view unit, std::int64_t t) {
  std::int64_t step;
  if (unit == "hour") {
    step = kMicrosPerHour;
  } else if (unit == "minute") {
    step = kMicrosPerMinute;
  } else if (unit == "second") {
    step = kMicrosPerSecond;
  } else if (unit == "milliseconds") {
    step = 1000;
  } else if (unit == "microseconds") {
    step = 1;
  } else {
    return Err{SqlError::invalid_date_trunc_unit(fmt::format("{} is invalid for TIME", unit))};
  }
  return t - t % step;
}

// Truncates toward zero: -14 months to the year is -14 - (-2) = -12. Units below a day leave
// months and days alone, while coarser units clear the finer parts.
Result<Interval, SqlError> trunc_interval(std::string_view unit, Interval iv) {
  const auto micros_to = [&](std::int64_t step) {
    return Interval{iv.months, iv.days, iv.micros - iv.micros % step};
  };
  const auto months_to = [&](std::int32_t step) { return Interval{iv.months - iv.months % step, 0, 0}; };
  if (unit == "microseconds") return iv;
  if (unit == "milliseconds") return micros_to(1000);
  if (unit == "second") return micros_to(kMicrosPerSecond);
  if (unit == "minute") return micros_to(kMicrosPerMinute);
  if (unit == "hour") return micros_to(kMicrosPerHour);
  if (unit == "day") return Interval{iv.months, iv.days, 0};
  if (unit == "month") return Interval{iv.months, 0, 0};
  if (unit == "quarter") return months_to(3);
  if (unit == "year") return months_to(12);
  if (unit == "decade") return months_to(120);
  if (unit == "century") return months_to(1200);
  if (unit == "millennium") return months_to(12000);
  return Err{SqlError::invalid_date_trunc_unit(std::string(unit))};
}

// The step in microseconds of a unit finer than a day; 0 otherwise.
std::int64_t sub_day_step(std::string_view unit) {
  if (unit == "microseconds") return 1;
  if (unit == "milliseconds") return 1000;
  if (unit == "second") return kMicrosPerSecond;
  if (unit == "minute") return kMicrosPerMinute;
  if (unit == "hour") return kMicrosPerHour;
  return 0;
}

}  // namespace

Result<std::int32_t, SqlError> trunc_date(std::string_view unit, std::int32_t days) {
  // Returned before the unit is examined, so an infinite date passes through whatever the unit
  // says.
  if (days == kDateNegInfinity || days == kDatePosInfinity) return days;
  if (sub_day_step(unit) != 0 || unit == "day") return days;
  // Steps back to Monday: day 0, a Thursday, has remainder 3 and goes to day -3.
  if (unit == "week") return date_minus_days(days, mod_nonneg(days + 3, 7));
  const CivilDate c = civil_from_days(days);
  const std::int64_t y = c.year;
  const auto first_of = [&](std::int64_t year, std::int64_t month,
                            const char* what) -> Result<std::int32_t, SqlError> {
    // The first day of a period can lie before the earliest representable date even when the input
    // does not, so an empty result becomes an error that names the unit.
    const auto d = checked_days_from_civil(year, month, 1);
    if (!d) return Err{SqlError::invalid_value(fmt::format("date_trunc {}", what))};
    return *d;
  };
  if (unit == "month") return first_of(y, c.month, "month");
  // Integer division finds the first month of the quarter: August gives (8 - 1) / 3 * 3 + 1 = 7.
  if (unit == "quarter") return first_of(y, (c.month - 1) / 3 * 3 + 1, "quarter");
  if (unit == "year") return first_of(y, 1, "year");
  // floor_div keeps the step downward before year 0: -5 goes to -10, not 0.
  if (unit == "decade") return first_of(floor_div(y, 10) * 10, 1, "decade");
  if (unit == "century")
    return first_of(y >= 1 ? (y - 1) / 100 * 100 + 1 : -((-y) / 100) * 100 - 99, 1, "century");
  if (unit == "millennium") {
    return first_of(y >= 1 ? (y - 1) / 1000 * 1000 + 1 : -((-y) / 1000) * 1000 - 999, 1, "millennium");
  }
  return Err{SqlError::invalid_date_trunc_unit(std::string(unit))};
}

Result<std::int64_t, SqlError> trunc_timestamp(std::string_view unit, std::int64_t t) {
  if (t == kTimestampNegInfinity || t == kTimestampPosInfinity) return t;
  const DayAndTime s = split_timestamp(t);
  __int128 r;
  if (const std::int64_t step = sub_day_step(unit)) {
    if (step == 1) return t;
    // Cuts the time within its day instead of t itself, which relies on split_timestamp giving a
    // time that is not negative. Instants before 1970 then move back to the start of their unit.
    r = static_cast<__int128>(s.day) * kMicrosPerDay + (s.time - s.time % step);
  } else if (unit == "day") {
    r = static_cast<__int128>(s.day) * kMicrosPerDay;
  } else {
    r = static_cast<__int128>(VIDU_TRY(trunc_date(unit, static_cast<std::int32_t>(s.day)))) * kMicrosPerDay;
  }
  // Truncation moves the value down, so a timestamp near the lower limit can fall out of range
  // here.
  if (r <= kTimestampNegInfinity || r >= kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("timestamp out of range")};
  }
  return static_cast<std::int64_t>(r);
}

// Shifts the instant to local time, truncates there and converts back. The way back depends on the
// unit, because the zone's offset at the truncated time may differ from the offset at t.
Result<std::int64_t, SqlError> date_trunc_in_zone(std::string_view unit, std::int64_t t,
                                                  std::string_view zone_text) {
  // The zone is parsed before the infinity test, so an invalid zone name is an error even for an
  // infinite timestamp.
  const TimeZone zone = VIDU_TRY(parse_time_zone(zone_text));
  if (t == kTimestampNegInfinity || t == kTimestampPosInfinity) return t;
  if (!in_calendar_range(t)) return Err{SqlError::invalid_value("ts: " + calendar_range_error(t))};
  const std::int64_t offset =
      static_cast<std::int64_t>(zone.offset_at(floor_div(t, kMicrosPerSecond))) * kMicrosPerSecond;
  const std::int64_t truncated = VIDU_TRY(trunc_timestamp(unit, t + offset));
  // Units finer than a day reuse the original offset, which keeps the result apart from the
  // ambiguity of a repeated local hour.
  if (sub_day_step(unit) != 0) {
    std::int64_t r;
    if (__builtin_sub_overflow(truncated, offset, &r)) {
      return Err{SqlError::invalid_value("date_trunc timestamp overflow")};
    }
    return r;
  }
  if (!in_calendar_range(truncated)) return Err{SqlError::invalid_value(calendar_range_error(truncated))};
  const std::int64_t secs = floor_div(truncated, kMicrosPerSecond);
  // A local midnight may lie on the other side of a clock change, for example when a summer
  // instant is truncated to the year, so the zone is asked again instead of subtracting the old
  // offset.
  return zone.local_to_instant(secs) * kMicrosPerSecond + (truncated - secs * kMicrosPerSecond);
}

// Reads args[0] and args[1] without checking the count, so the caller must pass at least two.
Result<Value, SqlError> eval_extract(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueTag::Text))
    return Err{SqlError::type_mismatch("TEXT field name", value_type_name(args[0]))};
  const Value& v = args[1];
  if (v.is_null()) return Value::null();
  const std::string f = ascii_lower(args[0].as_text());
  Value out;
  switch (v.tag()) {
    case ValueTag::Time: {
      const std::int64_t t = v.as_time();
      if (extract_time_field(f, t, out)) return out;
      if (f == "epoch") {
        if (t % kMicrosPerSecond == 0) return Value::integer(t / kMicrosPerSecond);
        return Value::real(static_cast<double>(t) / 1e6);
      }
      return Err{refused(f, "TIME")};
    }
    case ValueTag::Date: {
      const std::int32_t d = v.as_date();
      if (d == kDateNegInfinity || d == kDatePosInfinity)
        return extract_infinite(f, d == kDateNegInfinity, "DATE");
      if (extract_date_field(f, d, out)) return out;
      // A DATE stands for midnight, so its time fields are 0. The step of microseconds is 1 and
      // needs its own test beside the > 1.
      if (sub_day_step(f) > 1 || f == "microseconds") return Value::integer(0);
      if (f == "epoch") return Value::integer(static_cast<std::int64_t>(d) * 86400);
      if (f == "julian") return Value::integer(static_cast<std::int64_t>(d) + 2440588);
      return Err{refused(f, "DATE")};
    }
    case ValueTag::Timestamp: {
      const std::int64_t t = v.as_timestamp();
      if (t == kTimestampNegInfinity || t == kTimestampPosInfinity) {
        return extract_infinite(f, t == kTimestampNegInfinity, "TIMESTAMP");
      }
      const DayAndTime s = split_timestamp(t);
      // No name is known to both helpers, so their order does not affect the result.
      if (extract_time_field(f, s.time, out) || extract_date_field(f, s.day, out)) return out;
      if (f == "epoch") {
        if (t % kMicrosPerSecond == 0) return Value::integer(t / kMicrosPerSecond);
        return Value::real(static_cast<double>(t) / 1e6);
      }
      if (f == "julian") {
        // Midnight gives an integer and other times a real with the fraction of the day: noon on
        // day 0 is 2440588.5.
        if (s.time == 0) return Value::integer(s.day + 2440588);
        return Value::real(static_cast<double>(s.day + 2440588) +
                           static_cast<double>(s.time) / 86400000000.0);
      }
      return Err{refused(f, "TIMESTAMP")};
    }
    case ValueTag::Interval: return extract_interval(f, v.as_interval());
    default: return Err{SqlError::type_mismatch("temporal type", value_type_name(v))};
  }
}

Result<Value, SqlError> eval_date_trunc(std::span<const Value> args) {
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueTag::Text))
    return Err{SqlError::type_mismatch("TEXT unit name", value_type_name(args[0]))};
  const Value& v = args[1];
  if (v.is_null()) return Value::null();
  const std::string unit = ascii_lower(args[0].as_text());
  // The third argument matters only for a TIMESTAMP and only when it is text. Otherwise, and for
  // "utc" in any letter case, the plain truncation below applies.
  if (args.size() >= 3 && v.is(ValueTag::Timestamp) && args[2].is(ValueTag::Text) &&
      !ascii_iequals(args[2].as_text(), "utc")) {
    return Value::timestamp(VIDU_TRY(date_trunc_in_zone(unit, v.as_timestamp(), args[2].as_text())));
  }
  switch (v.tag()) {
    case ValueTag::Time: return Value::time(VIDU_TRY(trunc_time(unit, v.as_time())));
    case ValueTag::Date: return Value::date(VIDU_TRY(trunc_date(unit, v.as_date())));
    case ValueTag::Timestamp: return Value::timestamp(VIDU_TRY(trunc_timestamp(unit, v.as_timestamp())));
    case ValueTag::Interval: return Value::interval(VIDU_TRY(trunc_interval(unit, v.as_interval())));
    default: return Err{SqlError::type_mismatch("temporal type", value_type_name(v))};
  }
}

// Expects three arguments: stride, source and origin. A NULL among them wins over type and range
// errors, since it is tested first.
Result<Value, SqlError> eval_date_bin(std::span<const Value> args) {
  for (const Value& a : args) {
    if (a.is_null()) return Value::null();
  }
  if (!args[0].is(ValueTag::Interval)) {
    return Err{SqlError::type_mismatch("INTERVAL stride", value_type_name(args[0]))};
  }
  const Interval stride = args[0].as_interval();
  if (stride.months != 0) return Err{SqlError::unsupported("DATE_BIN stride cannot contain months or years")};
  // Days count as 24 hours each, and only the total must be positive, so 1 day minus 1 hour is a
  // valid stride of 23 hours.
  const __int128 s = static_cast<__int128>(stride.days) * kMicrosPerDay + stride.micros;
  if (s <= 0) return Err{SqlError::invalid_value("DATE_BIN stride must be positive")};
  if (!args[1].is(ValueTag::Timestamp) || !args[2].is(ValueTag::Timestamp)) {
    return Err{SqlError::type_mismatch(
        "TIMESTAMP, TIMESTAMP", fmt::format("{}, {}", value_type_name(args[1]), value_type_name(args[2])))};
  }
  const std::int64_t source = args[1].as_timestamp(), origin = args[2].as_timestamp();
  if (source == kTimestampNegInfinity || source == kTimestampPosInfinity) return args[1];
  if (origin == kTimestampNegInfinity || origin == kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("DATE_BIN origin must be finite")};
  }
  __int128 m = (static_cast<__int128>(source) - origin) % s;
  // Makes the remainder count up from the bin start when the source precedes the origin. With
  // source 7, origin 10 and stride 5, -3 becomes 2 and the bin starts at 5.
  if (m < 0) m += s;
  const __int128 r = static_cast<__int128>(source) - m;
  if (r <= kTimestampNegInfinity || r >= kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("DATE_BIN result is out of timestamp range")};
  }
  return Value::timestamp(static_cast<std::int64_t>(r));
}

}  // namespace viduvurar::sql
