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
//
// A template can be read once (`read_datetime_template`) and applied to
// several inputs; reading reports the template's own errors (directives,
// separators, literals, missing or zoned-only fields), applying the input's.
// `DatetimeTemplateMemo` keeps the templates read during one evaluation by
// text, so a template met twice is read once; it belongs to that
// evaluation and is dropped with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/json/path_datetime.hpp"
#include "sql/json/path_error.hpp"

namespace viduvurar::sql {

struct DatetimeTemplateForm;

class DatetimeTemplate {
 public:
  struct Token {
    enum class Kind : std::uint8_t { Separator, Literal, Directive };
    Kind kind;
    std::string text;  // separator character or literal text
    const DatetimeTemplateForm* form = nullptr;
  };
  std::vector<Token> tokens;
  bool has_date = false, has_time = false, has_zone = false;
};

Result<DatetimeTemplate, JsonPathError> read_datetime_template(std::string_view templ);
Result<PathDatetime, JsonPathError> parse_datetime_with_template(std::string_view input, const DatetimeTemplate& t);
Result<PathDatetime, JsonPathError> parse_datetime_with_template(std::string_view input, std::string_view templ);

class DatetimeTemplateMemo {
 public:
  // The template of this text, read at its first use. The text must outlive
  // the memo (the path's tree does).
  const Result<DatetimeTemplate, JsonPathError>& get(std::string_view templ);

 private:
  struct Entry {
    std::string_view text;
    Result<DatetimeTemplate, JsonPathError> read;
  };
  std::vector<Entry> entries_;
};

}  // namespace viduvurar::sql
