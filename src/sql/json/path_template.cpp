/*
 * Reads a datetime by a template in two phases. The template text first becomes a list of tokens
 * (separators, quoted literals, directives) with flags for the date, time and zone parts it names;
 * the tokens are then walked in order over the input, each taking its bytes from the front and
 * filling a shared `TemplateFields`. Defaults, the 12-hour clock and ranges are settled after the
 * walk, when the fields are known, and the result is written as text with a kind chosen by the
 * template's flags. Template readings, failed ones included, are kept in a small per-thread cache,
 * and `DatetimeTemplateMemo` holds on to those its owner has used.
 */
#include "sql/json/path_template.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/panic.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/json/path_chars.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace path_template_detail {

// `Frac1` to `Frac6` must stay adjacent and in this order, because `match_directive` computes the
// digit count from the distance to `Frac1`.
enum class Dir : std::uint8_t {
  Year4, Year3, Year2, Year1, Month2, MonthName, MonthAbbr, RomanMonth, Day2, Skip3, Skip1, Skip2, Weekday,
  Julian, EraAd2, EraBc2, EraAd4, EraBc4, Hour24, Hour, Minute, Second, SecondOfDay, Millis, Micros,
  Frac1, Frac2, Frac3, Frac4, Frac5, Frac6, Am2, Pm2, Am4, Pm4, TzHour, TzMinute, TzFull
};

}  // namespace path_template_detail

// One directive of the template language (the token list points at these).
struct DatetimeTemplateForm {
  // Matched byte for byte, so the casings in the table are the ones accepted: `Mon` is a
  // directive, `mOn` is not.
  std::string_view text;
  path_template_detail::Dir dir;
  std::string_view field;  // the name InvalidFieldValue shows
};

namespace {

using K = JsonPathErrorKind;
using path_template_detail::Dir;
using Form = DatetimeTemplateForm;

// The part of a datetime a directive belongs to; `read_datetime_template` turns it into the `has_`
// flags.
enum class Class : std::uint8_t { Date, Time, Zone };

// Tried in this order; the first that is a prefix of the template wins.
constexpr Form kForms[] = {
    {"FF1", Dir::Frac1, "field"}, {"FF2", Dir::Frac2, "field"}, {"FF3", Dir::Frac3, "field"},
    {"FF4", Dir::Frac4, "field"}, {"FF5", Dir::Frac5, "field"}, {"FF6", Dir::Frac6, "field"},
    {"ff1", Dir::Frac1, "field"}, {"ff2", Dir::Frac2, "field"}, {"ff3", Dir::Frac3, "field"},
    {"ff4", Dir::Frac4, "field"}, {"ff5", Dir::Frac5, "field"}, {"ff6", Dir::Frac6, "field"},
    {"IYYY", Dir::Year4, "IYYY"}, {"IYY", Dir::Year3, "YYY"}, {"IY", Dir::Year2, "YY"},
    {"iyyy", Dir::Year4, "IYYY"}, {"iyy", Dir::Year3, "YYY"}, {"iy", Dir::Year2, "YY"},
    {"RRRR", Dir::Year4, "RRRR"}, {"rrrr", Dir::Year4, "RRRR"},
    {"YYYY", Dir::Year4, "YYYY"}, {"YYY", Dir::Year3, "YYY"}, {"YY", Dir::Year2, "YY"},
    {"yyyy", Dir::Year4, "YYYY"}, {"yyy", Dir::Year3, "YYY"}, {"yy", Dir::Year2, "YY"},
    {"RR", Dir::Year2, "YY"}, {"rr", Dir::Year2, "YY"},
    {"MONTH", Dir::MonthName, ""}, {"Month", Dir::MonthName, ""}, {"month", Dir::MonthName, ""},
    {"MON", Dir::MonthAbbr, ""}, {"Mon", Dir::MonthAbbr, ""}, {"mon", Dir::MonthAbbr, ""},
    {"RM", Dir::RomanMonth, ""}, {"rm", Dir::RomanMonth, ""},
    {"MM", Dir::Month2, "MM"}, {"MI", Dir::Minute, "MI"}, {"mm", Dir::Month2, "MM"}, {"mi", Dir::Minute, "MI"},
    {"IDDD", Dir::Skip3, "field"}, {"DDD", Dir::Skip3, "field"}, {"iddd", Dir::Skip3, "field"},
    {"ddd", Dir::Skip3, "field"},
    {"DAY", Dir::Weekday, ""}, {"Day", Dir::Weekday, ""}, {"day", Dir::Weekday, ""},
    {"DY", Dir::Weekday, ""}, {"Dy", Dir::Weekday, ""}, {"dy", Dir::Weekday, ""},
    {"DD", Dir::Day2, "DD"}, {"ID", Dir::Skip1, "field"}, {"dd", Dir::Day2, "DD"}, {"id", Dir::Skip1, "field"},
    {"IW", Dir::Skip2, "field"}, {"WW", Dir::Skip2, "field"}, {"CC", Dir::Skip2, "field"},
    {"iw", Dir::Skip2, "field"}, {"ww", Dir::Skip2, "field"}, {"cc", Dir::Skip2, "field"},
    {"HH24", Dir::Hour24, "HH24"}, {"HH12", Dir::Hour, "HH"}, {"HH", Dir::Hour, "HH"},
    {"hh24", Dir::Hour24, "HH24"}, {"hh12", Dir::Hour, "HH"}, {"hh", Dir::Hour, "HH"},
    {"SSSSS", Dir::SecondOfDay, "field"}, {"SSSS", Dir::SecondOfDay, "field"},
    {"sssss", Dir::SecondOfDay, "field"}, {"ssss", Dir::SecondOfDay, "field"},
    {"MS", Dir::Millis, "field"}, {"US", Dir::Micros, "field"}, {"SS", Dir::Second, "SS"},
    {"ms", Dir::Millis, "field"}, {"us", Dir::Micros, "field"}, {"ss", Dir::Second, "SS"},
    {"TZH", Dir::TzHour, ""}, {"TZM", Dir::TzMinute, ""}, {"OF", Dir::TzFull, ""}, {"TZ", Dir::TzFull, ""},
    {"tzh", Dir::TzHour, ""}, {"tzm", Dir::TzMinute, ""}, {"of", Dir::TzFull, ""}, {"tz", Dir::TzFull, ""},
    {"A.M.", Dir::Am4, ""}, {"P.M.", Dir::Pm4, ""}, {"a.m.", Dir::Am4, ""}, {"p.m.", Dir::Pm4, ""},
    {"AM", Dir::Am2, ""}, {"PM", Dir::Pm2, ""}, {"am", Dir::Am2, ""}, {"pm", Dir::Pm2, ""},
    {"A.D.", Dir::EraAd4, ""}, {"B.C.", Dir::EraBc4, ""}, {"a.d.", Dir::EraAd4, ""}, {"b.c.", Dir::EraBc4, ""},
    {"AD", Dir::EraAd2, ""}, {"BC", Dir::EraBc2, ""}, {"ad", Dir::EraAd2, ""}, {"bc", Dir::EraBc2, ""},
    {"D", Dir::Skip1, "field"}, {"Q", Dir::Skip2, "field"}, {"W", Dir::Skip2, "field"},
    {"Y", Dir::Year1, "Y"}, {"I", Dir::Year1, "Y"}, {"J", Dir::Julian, ""},
};

// The forms by first byte, each list in table order: only forms that begin
// with the template's next byte can match it.
static_assert(std::size(kForms) < 256);

// For a first byte c, the candidates are `order[start[c]]` up to `count[c]` entries on, and each
// entry is an index into `kForms`. The byte-sized entries rely on the assertion above.
struct FormIndex {
  std::array<std::uint8_t, 128> start{};  // into `order`
  std::array<std::uint8_t, 128> count{};
  std::array<std::uint8_t, std::size(kForms)> order{};
};

// Built once, on first use. The inner loop runs through the table from the front for every byte
// value, which keeps the table's priority within each group.
const FormIndex& form_index() {
  static const FormIndex index = [] {
    FormIndex x;
    std::size_t next = 0;
    for (unsigned c = 0; c < 128; ++c) {
      x.start[c] = static_cast<std::uint8_t>(next);
      for (std::size_t i = 0; i < std::size(kForms); ++i)
        if (static_cast<unsigned char>(kForms[i].text[0]) == c) x.order[next++] = static_cast<std::uint8_t>(i);
      x.count[c] = static_cast<std::uint8_t>(next - x.start[c]);
    }
    return x;
  }();
  return index;
}

// The first form of the table that is a prefix of `rest`, or null.
const Form* match_form(std::string_view rest) {
  if (rest.empty()) return nullptr;
  const auto c = static_cast<unsigned char>(rest[0]);
  // The index arrays have 128 entries, so a non-ASCII byte must be turned away before it is used
  // as an index.
  if (c >= 128) return nullptr;
  const FormIndex& x = form_index();
  // The order matters where one form begins another: `HH24` is tried before `HH`, and `MONTH`
  // before `MON`, so the longer form is not cut short.
  for (std::size_t k = x.start[c]; k < x.start[c] + x.count[c]; ++k) {
    const Form& f = kForms[x.order[k]];
    if (rest.size() >= f.text.size() && std::memcmp(rest.data(), f.text.data(), f.text.size()) == 0) return &f;
  }
  return nullptr;
}

// Whatever is neither time nor zone counts as date, including eras, weekdays and the directives
// whose digits are skipped. A template of just `Q` therefore has a date part.
Class class_of(Dir d) {
  switch (d) {
    case Dir::Hour24: case Dir::Hour: case Dir::Minute: case Dir::Second: case Dir::SecondOfDay:
    case Dir::Millis: case Dir::Micros: case Dir::Frac1: case Dir::Frac2: case Dir::Frac3: case Dir::Frac4:
    case Dir::Frac5: case Dir::Frac6: case Dir::Am2: case Dir::Pm2: case Dir::Am4: case Dir::Pm4:
      return Class::Time;
    case Dir::TzHour: case Dir::TzMinute: case Dir::TzFull: return Class::Zone;
    default: return Class::Date;
  }
}

using Token = DatetimeTemplate::Token;

JsonPathError error(K kind, std::string message) { return JsonPathError{kind, std::move(message)}; }
JsonPathError bad_input(std::string_view detail) {
  return error(K::InvalidDatetimeInput, fmt::format("invalid datetime input: {}", detail));
}

JsonPathError too_short() { return error(K::InputTooShort, "input string is too short for datetime format"); }

// An optional sign at the front of the input: -1 for "-", else 1.
int take_sign(std::string_view& in) {
  if (in.empty() || (in[0] != '+' && in[0] != '-')) return 1;
  const int sign = in[0] == '-' ? -1 : 1;
  in.remove_prefix(1);
  return sign;
}

bool is_separator(char c) {
  return c == ' ' || c == '\'' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == ';';
}
// UTF-8 continuation bytes have 10 as their top two bits: in `é` (C3 A9) the second byte gives A9
// & C0 = 80. The functions below use this to avoid cutting a character in half.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
using path_chars::is_digit;

// The UTF-8 character starting at `i`.
std::string_view char_at(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && is_continuation(s[j])) ++j;
  return s.substr(i, j - i);
}

// The first `n` bytes, widened to a character boundary.
std::string_view leading_piece(std::string_view s, std::size_t n) {
  // Used for error messages. With n = 3, the input `12é4` would be cut between the two bytes of
  // `é`, so n grows to 4 and the piece is `12é`.
  n = std::min(n, s.size());
  while (n < s.size() && is_continuation(s[n])) ++n;
  return s.substr(0, n);
}

// Splits the template into tokens. Separator and literal texts are copied and directives point
// into the static `kForms`, so the tokens do not depend on the template text once this returns.
Result<std::vector<Token>, JsonPathError> read_template(std::string_view t) {
  std::vector<Token> out;
  out.reserve(16);
  std::size_t i = 0;
  while (i < t.size()) {
    if (is_separator(t[i])) {
      out.push_back(Token{Token::Kind::Separator, std::string(1, t[i]), nullptr});
      ++i;
      continue;
    }
    if (t[i] == '"') {
      std::string lit;
      ++i;
      bool closed = false;
      while (i < t.size()) {
        if (t[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash makes the next character literal, so `"a\"b"` yields a"b and the inner quote
        // does not close the literal.
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        lit += t[i++];
      }
      if (!closed) return Err{error(K::InvalidTemplate, "invalid datetime template: unterminated literal")};
      out.push_back(Token{Token::Kind::Literal, std::move(lit), nullptr});
      continue;
    }
    std::string_view rest = t.substr(i);
    // These prefixes are accepted and have no effect on the token. One is dropped per directive,
    // and a directive must follow it directly. `i` moves along with `rest`, since the form is
    // matched against `rest` but the position advances through `i`.
    if (rest.starts_with("FM") || rest.starts_with("fm") || rest.starts_with("FX") || rest.starts_with("fx")) {
      rest.remove_prefix(2);
      i += 2;
    }
    // No form begins with these pairs, so without this test they would be reported as an invalid
    // separator.
    if (rest.size() >= 2) {
      const std::string_view two = rest.substr(0, 2);
      if (two == "SP" || two == "sp" || two == "TM" || two == "tm")
        return Err{error(K::UnsupportedDirective, fmt::format("template directive {} is not supported by jsonpath", two))};
    }
    const Form* form = match_form(rest);
    if (!form) {
      // When the template ends right after a dropped prefix there is no character left to show,
      // hence the question mark.
      const std::string_view c = i < t.size() ? char_at(t, i) : std::string_view("?");
      return Err{error(K::InvalidFormatSeparator, fmt::format("invalid datetime format separator: \"{}\"", c))};
    }
    i += form->text.size();
    // An ordinal suffix is dropped from the template, so `DDTH` reads the input just as `DD` does.
    if (t.substr(i).starts_with("TH") || t.substr(i).starts_with("th")) i += 2;
    out.push_back(Token{Token::Kind::Directive, {}, form});
  }
  return out;
}

// What the directives have read so far. A later directive for the same field overwrites an earlier
// one, and values are stored before any range check.
struct TemplateFields {
  std::optional<std::int64_t> year;
  // Months and days that the template leaves out stay at 1, so `YYYY` with `2024` gives
  // 2024-01-01.
  int month = 1, day = 1;
  // Unset is different from zero: a PM marker without an hour means 12, while hour 00 with PM also
  // becomes 12 through the addition at the end.
  std::optional<std::int64_t> hour;
  std::int64_t minute = 0, second = 0, micros = 0;
  enum class Meridiem : std::uint8_t { None, Am, Pm } meridiem = Meridiem::None;
  bool bc = false;
  // Seconds, positive for `+`.
  std::optional<std::int32_t> offset;
};

// Exactly `width` ASCII digits at the front of the input.
Result<std::int64_t, JsonPathError> read_template_digits(std::string_view& in, std::size_t width,
                                                         std::string_view field) {
  // Length is judged before content: for `YYYY` the input `1x` is too short, while `20x4` is an
  // invalid value. On either error the input is left unconsumed.
  if (in.size() < width) return Err{too_short()};
  std::int64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!is_digit(in[i]))
      return Err{error(K::InvalidFieldValue,
                       fmt::format("invalid value \"{}\" for \"{}\"", leading_piece(in, width), field))};
    v = v * 10 + (in[i] - '0');
  }
  in.remove_prefix(width);
  return v;
}

// One or two digits; none when the input does not begin with a digit.
std::optional<int> one_or_two_digits(std::string_view& in) {
  if (in.empty() || !is_digit(in[0])) return std::nullopt;
  int v = in[0] - '0';
  in.remove_prefix(1);
  if (!in.empty() && is_digit(in[0])) {
    v = v * 10 + (in[0] - '0');
    in.remove_prefix(1);
  }
  return v;
}

bool take_bytes(std::string_view& in, std::size_t n) {
  // Refuses when too few bytes are left or when the cut would fall inside a UTF-8 character; the
  // input is then unchanged.
  if (in.size() < n || (n < in.size() && is_continuation(in[n]))) return false;
  in.remove_prefix(n);
  return true;
}

// Lower case, because the input is folded before the comparison. The abbreviations are the first
// three letters of these names.
constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
constexpr std::string_view kWeekdays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
// A numeral must come before its own prefixes, since the first match wins: with `V` ahead of
// `VIII`, the month 8 would be read as 5 with `III` left over.
constexpr std::pair<std::string_view, int> kRoman[] = {{"XII", 12}, {"XI", 11}, {"X", 10}, {"IX", 9},
                                                      {"VIII", 8}, {"VII", 7},  {"VI", 6}, {"V", 5},
                                                      {"IV", 4},   {"III", 3},  {"II", 2}, {"I", 1}};

// Reads one directive from the front of `in`, removes what it took and records the value in `f`.
// The numeric cases go through `digits`, which wants the exact width and names the field from the
// form in its error.
Result<void, JsonPathError> match_directive(const Form& form, std::string_view& in, TemplateFields& f) {
  auto digits = [&](std::size_t width) { return read_template_digits(in, width, form.field); };
  switch (form.dir) {
    case Dir::Year4: f.year = VIDU_TRY(digits(4)); break;
    // Shorter years are added to a fixed base: `024` and `24` both give 2024 from 2000, and `4`
    // gives 2024 from 2020.
    case Dir::Year3: f.year = 2000 + VIDU_TRY(digits(3)); break;
    case Dir::Year2: f.year = 2000 + VIDU_TRY(digits(2)); break;
    case Dir::Year1: f.year = 2020 + VIDU_TRY(digits(1)); break;
    case Dir::Month2: f.month = static_cast<int>(VIDU_TRY(digits(2))); break;
    case Dir::Day2: f.day = static_cast<int>(VIDU_TRY(digits(2))); break;
    // The skipped directives still require their digits in the input but set no field.
    case Dir::Skip3: VIDU_TRY(digits(3)); break;
    case Dir::Skip2: VIDU_TRY(digits(2)); break;
    case Dir::Skip1: VIDU_TRY(digits(1)); break;
    // The 24-hour and 12-hour forms read alike; a marker, if there is one, is applied after the
    // walk, because it may come before or after the hour.
    case Dir::Hour24:
    case Dir::Hour: f.hour = VIDU_TRY(digits(2)); break;
    case Dir::Minute: f.minute = VIDU_TRY(digits(2)); break;
    case Dir::Second: f.second = VIDU_TRY(digits(2)); break;
    case Dir::SecondOfDay: {
      // Five digits are needed for `SSSS` as well as `SSSSS`. 45296 becomes 12:34:56, while 99999
      // gives hour 27, which the later range check refuses.
      const std::int64_t v = VIDU_TRY(digits(5));
      f.hour = v / 3600;
      f.minute = v % 3600 / 60;
      f.second = v % 60;
      break;
    }
    case Dir::Millis: f.micros = VIDU_TRY(digits(3)) * 1000; break;
    case Dir::Micros: f.micros = VIDU_TRY(digits(6)); break;
    case Dir::Frac1: case Dir::Frac2: case Dir::Frac3: case Dir::Frac4: case Dir::Frac5: case Dir::Frac6: {
      // The fraction is scaled up to microseconds: `FF3` with `120` has n = 3 and is multiplied by
      // ten three times, giving 120000.
      const int n = static_cast<int>(form.dir) - static_cast<int>(Dir::Frac1) + 1;
      std::int64_t v = VIDU_TRY(digits(static_cast<std::size_t>(n)));
      for (int k = n; k < 6; ++k) v *= 10;
      f.micros = v;
      break;
    }
    case Dir::Julian: {
      std::size_t n = 0;
      while (n < in.size() && is_digit(in[n])) ++n;
      if (n == 0) return Err{bad_input("expected digits")};
      in.remove_prefix(n);
      break;
    }
    case Dir::MonthName: {
      // Nine bytes cover the longest name, `september`. What is removed is the length of the
      // matched name, so after `May` the rest of the input stays in place.
      const std::string lower = ascii_lower(in.substr(0, 9));
      for (std::size_t m = 0; m < 12; ++m)
        if (std::string_view(lower).starts_with(kMonths[m])) {
          in.remove_prefix(kMonths[m].size());
          f.month = static_cast<int>(m) + 1;
          return {};
        }
      return Err{bad_input(fmt::format("unknown month: {}", leading_piece(in, 10)))};
    }
    case Dir::MonthAbbr: {
      // The boundary check keeps a character from being split, also in the error text below, which
      // shows exactly these three bytes.
      if (in.size() < 3 || (in.size() > 3 && is_continuation(in[3]))) return Err{bad_input("expected month name")};
      const std::string lower = ascii_lower(in.substr(0, 3));
      for (std::size_t m = 0; m < 12; ++m)
        if (kMonths[m].substr(0, 3) == lower) {
          in.remove_prefix(3);
          f.month = static_cast<int>(m) + 1;
          return {};
        }
      return Err{bad_input(fmt::format("unknown month: {}", in.substr(0, 3)))};
    }
    case Dir::RomanMonth: {
      // Four bytes are enough for the longest numeral, `VIII`.
      std::string upper(in.substr(0, 4));
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      for (const auto& [numeral, value] : kRoman)
        if (std::string_view(upper).starts_with(numeral)) {
          in.remove_prefix(numeral.size());
          f.month = value;
          return {};
        }
      return Err{bad_input("invalid roman month")};
    }
    case Dir::Weekday: {
      // Full names are tried before the three-letter forms; the other way round, `monday` would
      // match as `mon` and leave `day` in the input. The weekday is recognised and removed but
      // sets no field.
      const std::string lower = ascii_lower(in.substr(0, 9));
      for (std::string_view w : kWeekdays)
        if (std::string_view(lower).starts_with(w)) {
          in.remove_prefix(w.size());
          return {};
        }
      for (std::string_view w : kWeekdays)
        if (std::string_view(lower).starts_with(w.substr(0, 3))) {
          in.remove_prefix(3);
          return {};
        }
      return Err{bad_input("unknown weekday")};
    }
    case Dir::Am2: case Dir::Pm2: case Dir::Am4: case Dir::Pm4: {
      const bool am = form.dir == Dir::Am2 || form.dir == Dir::Am4;
      const std::size_t n = form.dir == Dir::Am2 || form.dir == Dir::Pm2 ? 2 : 4;
      if (!take_bytes(in, n)) return Err{bad_input(am ? "expected AM marker" : "expected PM marker")};
      f.meridiem = am ? TemplateFields::Meridiem::Am : TemplateFields::Meridiem::Pm;
      break;
    }
    case Dir::EraAd2: case Dir::EraBc2: case Dir::EraAd4: case Dir::EraBc4: {
      const std::size_t n = form.dir == Dir::EraAd2 || form.dir == Dir::EraBc2 ? 2 : 4;
      if (!take_bytes(in, n)) in = {};
      f.bc = form.dir == Dir::EraBc2 || form.dir == Dir::EraBc4;
      break;
    }
    // Keeps minutes that a `TZM` earlier in the template has set and puts them under the sign read
    // here: after minutes 30, the hour `-05` gives -(18000 + 1800) = -19800, which is -05:30.
    case Dir::TzHour: {
      const int sign = take_sign(in);
      auto h = one_or_two_digits(in);
      if (!h) return Err{too_short()};
      const std::int32_t prev = f.offset ? (*f.offset % 3600 + 3600) % 3600 / 60 * 60 : 0;
      f.offset = sign * (*h * 3600 + prev);
      break;
    }
    // Minutes carry no sign of their own and take that of the offset so far: after -18000, the
    // input `30` gives -(18000 + 1800) = -19800. Minutes already in the offset are replaced, not
    // added to.
    case Dir::TzMinute: {
      auto m = one_or_two_digits(in);
      if (!m) return Err{too_short()};
      const std::int32_t prev = f.offset.value_or(0);
      const std::int32_t hours = (prev < 0 ? -prev : prev) / 3600 * 3600;
      f.offset = (prev < 0 ? -1 : 1) * (hours + *m * 60);
      break;
    }
    // The hour needs two digits and the minutes are optional: `+05` gives 18000 and `+05:30` gives
    // 19800.
    case Dir::TzFull: {
      const int sign = take_sign(in);
      const std::int64_t h = VIDU_TRY(read_template_digits(in, 2, "field"));
      std::int64_t m = 0;
      if (!in.empty() && in[0] == ':') {
        in.remove_prefix(1);
        m = VIDU_TRY(read_template_digits(in, 2, "field"));
      }
      f.offset = static_cast<std::int32_t>(sign * (h * 3600 + m * 60));
      break;
    }
  }
  return {};
}

// The fixed-width digit fields (year, month, day, hours, minutes, seconds)
// when the input holds all their digits: exactly what `match_directive`
// sets for them, without building a result; false (nothing taken) for
// every other directive and input, which `match_directive` then reads.
bool take_plain_digits(const Form& form, std::string_view& in, TemplateFields& f) {
  std::size_t width = 2;
  switch (form.dir) {
    case Dir::Year4: width = 4; break;
    case Dir::Month2: case Dir::Day2: case Dir::Hour24: case Dir::Hour: case Dir::Minute: case Dir::Second: break;
    // The shorter years are left out here because they need a base added to their digits.
    default: return false;
  }
  if (in.size() < width) return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Nothing has been removed from `in` yet, so `match_directive` can read the same bytes again
    // and report the invalid value.
    if (!is_digit(in[i])) return false;
    v = v * 10 + (in[i] - '0');
  }
  in.remove_prefix(width);
  switch (form.dir) {
    case Dir::Year4: f.year = v; break;
    case Dir::Month2: f.month = static_cast<int>(v); break;
    case Dir::Day2: f.day = static_cast<int>(v); break;
    case Dir::Minute: f.minute = v; break;
    case Dir::Second: f.second = v; break;
    default: f.hour = v; break;  // Hour24, Hour
  }
  return true;
}

// Unicode white space at either end, as `trim_unicode_white_space` removes
// it; an input framed by printable ASCII has none.
std::string_view trim_input(std::string_view input) {
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (!input.empty() && printable(input.front()) && printable(input.back())) return input;
  return trim_unicode_white_space(input);
}

// A result text written into a fixed buffer: the longest is a six-digit
// year, nine fraction digits and an offset of at most three hour digits,
// well inside it.
class TextBuffer {
 public:
  // Does no bounds check; it relies on the length limit stated above, so a longer result text
  // needs a larger `buf_`.
  void put(char c) { buf_[n_++] = c; }
  // A non-negative value in decimal, zero-padded to `width` digits (as
  // "{:0N}" writes it).
  void padded(std::int64_t v, int width) {
    // Digits come out lowest first and are written back in reverse: 7 with width 2 stores `7`,
    // pads one `0` and gives `07`. The width is a minimum, and twenty places hold the largest
    // 64-bit value.
    char digits[20];
    int n = 0;
    auto u = static_cast<std::uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    for (int k = n; k < width; ++k) put('0');
    while (n > 0) put(digits[--n]);
  }
  // Years from 0 on take at least four digits, negative ones a minus and six: 2024 is `2024`, and
  // -43 is `-000043`.
  void year6(std::int64_t y) {
    if (y < 0) {
      put('-');
      padded(-y, 6);
    } else {
      padded(y, 4);
    }
  }
  std::size_t size() const { return n_; }
  char back() const { return buf_[n_ - 1]; }
  void pop_back() { --n_; }
  std::string str() const { return std::string(buf_, n_); }

 private:
  char buf_[96];
  std::size_t n_ = 0;
};

}  // namespace

// Reads the tokens and then checks the template as a whole, so these two errors do not depend on
// the input text.
Result<DatetimeTemplate, JsonPathError> read_datetime_template(std::string_view templ) {
  DatetimeTemplate out;
  out.tokens = VIDU_TRY(read_template(templ));
  for (const Token& t : out.tokens) {
    if (t.kind != Token::Kind::Directive) continue;
    const Class c = class_of(t.form->dir);
    out.has_date |= c == Class::Date;
    out.has_time |= c == Class::Time;
    out.has_zone |= c == Class::Zone;
  }
  // Literals, separators and zone fields alone name no value, so a template such as `TZH` is
  // refused.
  if (!out.has_date && !out.has_time)
    return Err{error(K::InvalidTemplate, "invalid datetime template: template has no date or time fields")};
  // An offset needs a time to apply to. A zone with a time but no date is allowed and gives a
  // TimeTz.
  if (out.has_date && out.has_zone && !out.has_time)
    return Err{error(K::ZonedButNotTimed, "datetime format is zoned but not timed")};
  return out;
}

Result<PathDatetime, JsonPathError> parse_datetime_with_template(std::string_view input, std::string_view templ) {
  // A template too long for the cache is owned by `held` alone, so the pointer must last through
  // the parse.
  const std::shared_ptr<const HeldTemplate> held = held_datetime_template(templ);
  if (!held->read) return Err{held->read.error()};
  return parse_datetime_with_template(input, held->read.value());
}

// Looks the template up by its exact text and reads it on a miss. Errors are kept like successes,
// so a bad template used again is not read again.
std::shared_ptr<const HeldTemplate> held_datetime_template(std::string_view templ) {
  constexpr std::size_t kSlots = 8;
  struct Cache {
    std::shared_ptr<const HeldTemplate> slots[kSlots];
    std::size_t next = 0;
  };
  // One cache for each thread, so no lock is needed.
  thread_local Cache cache;
  for (const auto& slot : cache.slots)
    if (slot && slot->text == templ) return slot;
  auto held = std::make_shared<const HeldTemplate>(HeldTemplate{std::string(templ), read_datetime_template(templ)});
  // Slots are filled in turn, and the ninth stored template replaces the first. A caller still
  // holding a replaced entry keeps it alive through the shared pointer. Longer templates are
  // returned but not stored, which limits what the cache can hold in memory.
  if (templ.size() <= kHeldTemplateText) cache.slots[cache.next++ % kSlots] = held;
  return held;
}

// The first template has its own member, so the usual case of one repeated template costs a single
// comparison and no vector. Further ones are searched in order and are not evicted here. The
// returned reference points into the held template, not into `more_`, so growth of the vector does
// not move it.
const Result<DatetimeTemplate, JsonPathError>& DatetimeTemplateMemo::get(std::string_view templ) {
  if (first_ && first_->text == templ) return first_->read;
  for (const auto& h : more_)
    if (h->text == templ) return h->read;
  std::shared_ptr<const HeldTemplate> held = held_datetime_template(templ);
  if (!first_) {
    first_ = std::move(held);
    return first_->read;
  }
  more_.push_back(std::move(held));
  return more_.back()->read;
}

// Walks the tokens over the trimmed input, then resolves defaults, checks ranges and writes the
// result. The range checks come after the walk because they need several fields together, such as
// year and month for the last day.
Result<PathDatetime, JsonPathError> parse_datetime_with_template(std::string_view input, const DatetimeTemplate& templ) {
  const std::vector<Token>& tokens = templ.tokens;
  const bool has_date = templ.has_date, has_time = templ.has_time, has_zone = templ.has_zone;
  std::string_view in = trim_input(input);
  TemplateFields f;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Separator:
        if (in.empty()) return Err{too_short()};
        // The separator must be the very character of the template: `-` does not accept `/`.
        if (in[0] != t.text[0])
          return Err{error(K::UnmatchedFormatCharacter, fmt::format("unmatched format character \"{}\"", t.text))};
        in.remove_prefix(1);
        break;
      case Token::Kind::Literal:
        // An empty literal matches without taking anything, so the error branch has at least one
        // character to show.
        if (!in.starts_with(t.text))
          return Err{error(K::UnmatchedFormatCharacter,
                           fmt::format("unmatched format character \"{}\"", char_at(t.text, 0)))};
        in.remove_prefix(t.text.size());
        break;
      case Token::Kind::Directive:
        // The quick path is tried first; when it declines, the input is untouched and
        // `match_directive` either reads the directive or supplies the error.
        if (!take_plain_digits(*t.form, in, f)) VIDU_TRY(match_directive(*t.form, in, f));
        break;
    }
  }
  if (!in.empty())
    return Err{error(K::TrailingCharacters, "trailing characters remain in input string after datetime format")};

  // Used when the template has no year, as in `MM-DD`. A template with no date part also passes
  // 1970-01-01 on to the key below.
  std::int64_t year = 1970;
  // Years BC are mapped to a count that includes zero: 1 BC becomes 0 and 44 BC becomes -43.
  if (f.year) year = f.bc ? 1 - *f.year : *f.year;
  std::int64_t hour = 0;
  if (!f.hour) {
    hour = f.meridiem == TemplateFields::Meridiem::Pm ? 12 : 0;
  } else {
    hour = *f.hour;
    // 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. An hour already above 12 is left
    // alone, so 13 with PM stays 13.
    if (f.meridiem == TemplateFields::Meridiem::Am && hour == 12) hour = 0;
    if (f.meridiem == TemplateFields::Meridiem::Pm && hour < 12) hour += 12;
  }
  const std::int64_t nanos = f.micros * 1000;

  const char* what = has_date && has_time ? "timestamp" : has_date ? "date" : "time";
  auto invalid = [&](std::string_view field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return Err{bad_input(fmt::format("{}: {} {} is out of range {}..{}", what, field, v, lo, hi))};
  };
  if (has_date) {
    // The year and month are checked before `days_in_month` is called with them. For February the
    // limit is 29 in 2024 and 28 in 2023.
    if (year < -9999 || year > 9999) return invalid("year", year, -9999, 9999);
    if (f.month < 1 || f.month > 12) return invalid("month", f.month, 1, 12);
    const auto dim = static_cast<int>(days_in_month(year, static_cast<unsigned>(f.month)));
    if (f.day < 1 || f.day > dim) return invalid("day", f.day, 1, dim);
  }
  if (has_time) {
    // Upper limits are enough, because these values come from digits without a sign.
    if (hour > 23) return invalid("hour", hour, 0, 23);
    if (f.minute > 59) return invalid("minute", f.minute, 0, 59);
    if (f.second > 59) return invalid("second", f.second, 0, 59);
    if (nanos > 999'999'999) return invalid("nanosecond", nanos, 0, 999'999'999);
  }

  // Every field is in range here (the zone's hours at most 99), so none is negative.
  TextBuffer text;
  if (has_date) {
    text.year6(year);
    text.put('-');
    text.padded(f.month, 2);
    text.put('-');
    text.padded(f.day, 2);
  }
  if (has_date && has_time) text.put('T');
  if (has_time) {
    text.padded(hour, 2);
    text.put(':');
    text.padded(f.minute, 2);
    text.put(':');
    text.padded(f.second, 2);
    // A zero fraction is left out. Otherwise it is padded to nine digits before the trailing zeros
    // go, which keeps the leading ones: 120000 microseconds become `.12`, and 15 become `.000015`.
    if (nanos != 0) {
      const std::size_t dot = text.size();
      text.put('.');
      text.padded(nanos, 9);
      while (text.back() == '0') text.pop_back();
      VIDU_ASSERT(text.size() > dot + 1, "a non-zero fraction keeps a digit");
    }
  }
  const std::int32_t offset = f.offset.value_or(0);
  if (has_zone) {
    // Hours and minutes are taken from the magnitude, since dividing a negative offset would make
    // both parts negative: -19800 gives 19800, then 5 and 30, written `-05:30`.
    const std::int64_t mag = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
    text.put(offset < 0 ? '-' : '+');
    text.padded(mag / 3600, 2);
    text.put(':');
    text.padded(mag / 60 % 60, 2);
  }
  // The kind follows from the template's parts, not from the values read, so a midnight time still
  // yields a timestamp.
  DatetimeKind kind = has_date && has_time ? (has_zone ? DatetimeKind::TimestampTz : DatetimeKind::Timestamp)
                      : has_date          ? DatetimeKind::Date
                                          : (has_zone ? DatetimeKind::TimeTz : DatetimeKind::Time);
  PathDatetime out{kind, text.str()};
  // The last argument is the time of day in nanoseconds as written, with no offset applied:
  // 12:34:56 is 45296 seconds times 1,000,000,000. The arithmetic is 64-bit because `hour` is,
  // which a day in nanoseconds needs.
  key_path_datetime(out, static_cast<std::int32_t>(year), f.month, f.day,
                    ((hour * 60 + f.minute) * 60 + f.second) * 1'000'000'000 + nanos);
  return out;
}

}  // namespace viduvurar::sql
