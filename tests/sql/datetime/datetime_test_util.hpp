// Builders and checks shared by the date/time tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/result.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
// Times and timestamps are counted in microseconds, so this is the base for the larger units.
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// The day count is narrowed to 32 bits without a check, so callers must keep to years whose day
// number fits.
inline std::int32_t day_of(std::int64_t y, unsigned m, unsigned d) {
  return static_cast<std::int32_t>(days_from_civil(y, m, d));
}
// Fields are added up without range checks, so an hour of 25 runs into the next day. For example,
// 1970-01-02 01:00 gives 86,400,000,000 + 3,600,000,000 = 90,000,000,000.
inline std::int64_t ts_micros(std::int64_t y, unsigned m, unsigned d, std::int64_t h = 0, std::int64_t mi = 0,
                              std::int64_t s = 0, std::int64_t us = 0) {
  return days_from_civil(y, m, d) * kMicrosPerDay + h * kHour + mi * kMinute + s * kSecond + us;
}
inline Value ts(std::int64_t y, unsigned m, unsigned d, std::int64_t h = 0, std::int64_t mi = 0,
                std::int64_t s = 0, std::int64_t us = 0) {
  return Value::timestamp(ts_micros(y, m, d, h, mi, s, us));
}
inline Value date(std::int64_t y, unsigned m, unsigned d) { return Value::date(day_of(y, m, d)); }
inline Value tod(std::int64_t h, std::int64_t mi = 0, std::int64_t s = 0, std::int64_t us = 0) {
  return Value::time(h * kHour + mi * kMinute + s * kSecond + us);
}
inline Value text(const char* s) { return Value::text(s); }
inline Value iv(std::int32_t months, std::int32_t days, std::int64_t micros) {
  return Value::interval(months, days, micros);
}

// The result's value or its error's display text, for one comparison per case.
template <class T>
std::string describe(const Result<T, SqlError>& r) {
  // The prefix must match the one in expect_err, since cases compare the two strings.
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, Value>) {
    return debug_string(*r);
  } else if constexpr (std::is_same_v<T, Interval>) {
    return debug_string(Value::interval(*r));
  } else {
    // Plain numbers lose their temporal meaning here: a time of 01:00 reads "3600000000". Tests on
    // such results compare with std::to_string or wrap the number in a Value first.
    return std::to_string(*r);
  }
}
// Goes through the same debug_string as describe, so both sides of a comparison are rendered
// alike.
inline std::string expect_ok(const Value& v) { return debug_string(v); }
inline std::string expect_err(const std::string& message) { return "error: " + message; }

}  // namespace viduvurar::sql::testing
