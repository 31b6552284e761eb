// Two small date and time routines that the casts share: a DATE's
// midnight as a TIMESTAMP, and the signed decimal numbers of INTERVAL input.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::sql {

// The TIMESTAMP of a DATE's midnight; the DATE infinities give the TIMESTAMP
// infinities; "date out of range for timestamp" when the product does not fit.
Result<std::int64_t, SqlError> date_to_timestamp(std::int32_t day);

struct IntervalNumber {
  std::int64_t integer;  // with the sign
  double fraction;       // in (-1, 1), with the sign
};
// "[+-]digits[.digits]": "invalid number: {}" or "field value out of range: {}"
// (InvalidIntervalLiteral, with the whole text).
Result<IntervalNumber, SqlError> interval_field_number(std::string_view text);

}  // namespace viduvurar::sql
