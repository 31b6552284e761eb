// `.datetime(template)`: reading datetime text through a template of
// directives ("YYYY", "HH24", "TZH" ...), separators (space ' , - . / : ;)
// and double-quoted literals.
//
// The template alone decides the kind: date fields only give a date, time
// fields a time (with zone fields a time with zone), both a timestamp (with
// zone fields a timestamp with zone). Fields have fixed widths or fixed
// vocabularies; the input follows the template position by position.
// Missing fields default to 1970-01-01 00:00:00 and offset 0.
//
// Result texts: dates "YYYY-MM-DD" with negative years written "-" and six
// digits ("-000043-01-01"); times with up to nine fraction digits; offsets
// "+hh:mm" (not range-checked: +99:00 is kept as read).
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "sql/json/path_datetime.hpp"
#include "sql/json/path_error.hpp"

namespace viduvurar::sql {

Result<PathDatetime, JsonPathError> parse_datetime_with_template(std::string_view input, std::string_view templ);

}  // namespace viduvurar::sql
