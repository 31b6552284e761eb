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
// Reading depends on the template's text alone, so each thread keeps the
// last few templates it read (texts up to `kHeldTemplateText` bytes), and a
// path compiled anew for every row reads its templates once per thread, not
// once per row. `DatetimeTemplateMemo` holds the templates one evaluation
// uses: a template met twice is looked up once, and what it holds stays
// alive until the evaluation drops the memo, whatever the thread's cache
// lets go meanwhile.
#pragma once

#include <cstdint>
#include <memory>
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

inline constexpr std::size_t kHeldTemplateText = 256;

// A template's text and what reading it gave, shared by the thread's cache
// and the memos holding it.
struct HeldTemplate {
  std::string text;
  Result<DatetimeTemplate, JsonPathError> read;
};

// The template of this text from the thread's cache, read there on a miss.
std::shared_ptr<const HeldTemplate> held_datetime_template(std::string_view templ);

class DatetimeTemplateMemo {
 public:
  // The template of this text, held from its first use to the memo's end.
  const Result<DatetimeTemplate, JsonPathError>& get(std::string_view templ);

 private:
  std::shared_ptr<const HeldTemplate> first_;  // most paths use one template
  std::vector<std::shared_ptr<const HeldTemplate>> more_;
};

}  // namespace viduvurar::sql
