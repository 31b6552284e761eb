// The datetime item methods of SQL/JSON paths that convert a string to a
// chosen kind (`.date()`, `.time(p)`, `.time_tz(p)`, `.timestamp(p)`,
// `.timestamp_tz(p)`), precision rounding, and the comparison of two
// datetime items.
//
// Conversions between kinds with and without a time zone read the session
// zone; unless the call allows it (the SQL functions ending in _tz) such a
// conversion fails with TimeZoneUsage, which the silent flag never hides.
// `.time_tz()` of a timestamp with zone is the one zone-reading conversion
// allowed everywhere.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/json/path_datetime.hpp"
#include "sql/json/path_error.hpp"
#include "sql/json/path_tree.hpp"

namespace viduvurar::sql {

// What datetime methods and comparisons read from the evaluation.
struct DatetimeSession {
  TimeZone zone;         // the statement's zone (UTC when none)
  PathDate current;      // the statement's current date in that zone
  bool tz = false;       // conversions needing the zone allowed
};

// `m` is one of the five kind methods; `input` the JSON string's text.
Result<PathDatetime, JsonPathError> eval_datetime_cast_method(std::string_view input, const ItemMethod& m,
                                                              const DatetimeSession& s);

// Rounds fractional seconds to `precision` digits (0..6): times half up
// (23:59:59.9 to 0 digits is 24:00:00), timestamps half away from
// 2000-01-01 00:00:00.
Result<PathDatetime, JsonPathError> apply_time_precision(const PathDatetime& v, int precision);

// -1, 0 or 1; none when the pair is unknown (incomparable kinds, or a value
// whose key cannot be read back). TimeZoneUsage when the pair needs the
// session zone and the call does not allow it.
Result<std::optional<int>, JsonPathError> compare_path_datetimes(const PathDatetime& l, const PathDatetime& r,
                                                                 const DatetimeSession& s);

}  // namespace viduvurar::sql
