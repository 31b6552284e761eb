/*
 * Converts a day count to the timestamp of its midnight, and splits signed decimal text into a
 * whole part and a fraction. Both report input that does not fit as an SqlError.
 */
#include "sql/datetime/date_conversions.hpp"

#include <charconv>
#include <string>

#include "sql/types/value.hpp"

namespace viduvurar::sql {

Result<std::int64_t, SqlError> date_to_timestamp(std::int32_t day) {
  if (day == kDateNegInfinity) return kTimestampNegInfinity;
  if (day == kDatePosInfinity) return kTimestampPosInfinity;
  std::int64_t micros;
  // A finite day whose product lands exactly on a sentinel is refused as well, so only an infinite
  // DATE yields an infinite TIMESTAMP.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(day), kMicrosPerDay, &micros) ||
      micros == kTimestampNegInfinity || micros == kTimestampPosInfinity) {
    return Err{SqlError::invalid_value("date out of range for timestamp")};
  }
  return micros;
}

// Both parts carry the sign: "-1.5" gives -1 and -0.5. For "-.5" the integer is 0, so the sign
// survives only in the fraction.
Result<IntervalNumber, SqlError> interval_field_number(std::string_view text) {
  const auto invalid = [&] {
    return SqlError::invalid_interval_literal("invalid number: " + std::string(text));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  // Without a dot, find returns npos and substr takes the whole text.
  const std::string_view int_part = s.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const auto all_digits = [](std::string_view p) {
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // all_digits accepts an empty part, so "5." and ".5" pass while "." and "" need the last test to
  // fail. A second sign is refused as a non-digit.
  if (!all_digits(int_part) || !all_digits(frac_part) || (int_part.empty() && frac_part.empty())) {
    return Err{invalid()};
  }
  IntervalNumber n{0, 0.0};
  if (!int_part.empty()) {
    // Read with the sign so that the most negative 64-bit value fits.
    std::string signed_digits = negative ? "-" : "";
    signed_digits += int_part;
    const auto r =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), n.integer);
    if (r.ec != std::errc()) {
      return Err{SqlError::invalid_interval_literal("field value out of range: " + std::string(text))};
    }
  }
  if (!frac_part.empty()) {
    const std::string f = "0." + std::string(frac_part);
    std::from_chars(f.data(), f.data() + f.size(), n.fraction);
    if (negative) n.fraction = -n.fraction;
  }
  return n;
}

}  // namespace viduvurar::sql
