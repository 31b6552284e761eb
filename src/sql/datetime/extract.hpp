// Taking date/time values apart and cutting them down to a boundary:
// EXTRACT (also DATE_PART and DATEPART), DATE_TRUNC with or without a zone,
// and DATE_BIN.
//
// Field and unit names are ASCII-lower-cased once and matched exactly;
// errors quote the lower-cased name. DATE and TIMESTAMP infinities pass
// through truncation unchanged and extract as ±Infinity or NULL by field.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// EXTRACT(field, value): INTEGER, REAL or NULL.
Result<Value, SqlError> eval_extract(std::span<const Value> args);
// DATE_TRUNC(unit, value [, zone]): the value's own kind.
Result<Value, SqlError> eval_date_trunc(std::span<const Value> args);
// DATE_BIN(stride, source, origin): a TIMESTAMP.
Result<Value, SqlError> eval_date_bin(std::span<const Value> args);

// The truncations by kind; `unit` is already lower-cased.
Result<std::int32_t, SqlError> trunc_date(std::string_view unit, std::int32_t days);
Result<std::int64_t, SqlError> trunc_timestamp(std::string_view unit, std::int64_t t);
// Truncation of the local wall-clock time of t in the zone named by the text.
Result<std::int64_t, SqlError> date_trunc_in_zone(std::string_view unit, std::int64_t t,
                                                  std::string_view zone);

}  // namespace viduvurar::sql
