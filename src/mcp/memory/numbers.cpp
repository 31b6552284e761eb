/*
 * Reads and writes JSON numbers as decimal text, so that whole-number checks are exact and floats
 * are rounded once. Reading takes the text apart into sign, digits and exponent; whole_number then
 * works on the digits, while the float readers use the standard parser and turn to the same parts
 * when the value is out of range. Writing takes the shortest digits that read back as the same
 * value and hands them to the SQL JSON writer for layout. The functions keep no state.
 */
#include "mcp/memory/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "sql/json/jsonb.hpp"

namespace viduvurar::mcp {
namespace {

// A JSON number text taken apart: sign, the digits before and after the
// point, and the exponent (clamped far beyond any meaningful value, so that
// a written exponent of any length cannot overflow).
struct Decimal {
  bool negative = false;
  // This view and the next point into the text given to split, which must outlive the Decimal.
  // Either may be empty.
  std::string_view integer;
  std::string_view fraction;
  std::int64_t exponent = 0;
};

// Does not validate: it reads as far as the shape of a number holds and leaves absent parts empty
// or zero. "-12.50e3" gives negative, "12", "50" and 3.
Decimal split(std::string_view t) noexcept {
  Decimal d;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) d.negative = t[i++] == '-';
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  d.integer = t.substr(int_start, i - int_start);
  if (i < t.size() && t[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    d.fraction = t.substr(frac_start, i - frac_start);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) exp_negative = t[i++] == '-';
    constexpr std::int64_t kClamp = std::int64_t{1} << 50;
    std::int64_t e = 0;
    // Digits past the clamp are consumed but not added. Before the last step e is below 2^50, so e
    // * 10 + 9 is about 1.1e16 at most and fits easily in 64 bits.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (e < kClamp) e = e * 10 + (t[i] - '0');
    d.exponent = exp_negative ? -e : e;
  }
  return d;
}

// The digit at position k of the digits integer ++ fraction.
char digit_at(const Decimal& d, std::size_t k) noexcept {
  return k < d.integer.size() ? d.integer[k] : d.fraction[k - d.integer.size()];
}

}  // namespace

// Strips zeros at both ends of the digit string and works out the power of ten that remains.
// "0.5e1" has digits "05", first and last are both 1, the scale is 1 + 1 - 2 = 0, and the result
// is 5.
std::optional<std::int64_t> whole_number(std::string_view text) noexcept {
  const Decimal d = split(text);
  const std::size_t n = d.integer.size() + d.fraction.size();
  std::size_t first = 0;
  while (first < n && digit_at(d, first) == '0') ++first;
  // Must come before the search for the last nonzero digit, which would otherwise have no digit to
  // stop at.
  if (first == n) return 0;  // every form of zero
  std::size_t last = n - 1;
  while (digit_at(d, last) == '0') --last;
  // value = digits[first..last] x 10^scale
  const std::int64_t scale =
      static_cast<std::int64_t>(d.integer.size()) + d.exponent - static_cast<std::int64_t>(last + 1);
  if (scale < 0) return std::nullopt;  // a nonzero digit after the point
  const std::int64_t significant = static_cast<std::int64_t>(last - first + 1);
  // Bounds the work as well as the value: after this the product has at most 16 digits, so v
  // cannot overflow and the scaling loop is short even for "1e999999". Sixteen digits can still
  // exceed the limit, hence the comparison below.
  if (significant + scale > 16) return std::nullopt;  // at least 10^16
  std::uint64_t v = 0;
  for (std::size_t k = first; k <= last; ++k) v = v * 10 + static_cast<std::uint64_t>(digit_at(d, k) - '0');
  for (std::int64_t s = 0; s < scale; ++s) v *= 10;
  if (v > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(v);
  return d.negative ? -magnitude : magnitude;
}

// A leading plus, a point or an exponent makes this false, so "5.0" is a whole number to
// whole_number but not a literal here.
bool integer_literal(std::string_view text) noexcept {
  if (text.empty()) return false;
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // Negative text is tried as signed, the rest as unsigned, so the accepted range runs from
  // -9223372036854775808 to 18446744073709551615. The parse is what catches digits that do not
  // fit.
  if (negative) {
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
  std::uint64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

namespace {

// from_chars leaves the value alone when the result is out of range; the
// correctly rounded result is then the signed infinity (the leading digit
// stands at a non-negative power of ten) or the signed zero.
template <class F>
F from_text(std::string_view text) noexcept {
  F v = 0;
  std::string_view t = text;
  // std::from_chars does not accept a leading plus. Text that it cannot parse at all leaves v at
  // 0.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec != std::errc::result_out_of_range) return v;
  const Decimal d = split(text);
  const std::size_t n = d.integer.size() + d.fraction.size();
  std::size_t first = 0;
  while (first < n && digit_at(d, first) == '0') ++first;
  // The power of ten of the first nonzero digit decides between overflow and underflow. "0.001e50"
  // has that digit at index 3, so the power is 1 + 50 - 4 = 47 and the float result is infinity;
  // "1e-60" gives -60 and so zero.
  const std::int64_t leading_power =
      static_cast<std::int64_t>(d.integer.size()) + d.exponent - static_cast<std::int64_t>(first + 1);
  const F magnitude = leading_power >= 0 ? std::numeric_limits<F>::infinity() : F(0);
  return d.negative ? -magnitude : magnitude;
}

// Splits the scientific form into bare digits and an exponent: -1.2345e-07 becomes negative,
// "12345" and -7. The writer then decides where the point goes.
template <class F>
std::string shortest_text(F value) {
  // Zero is answered directly, keeping its sign; a plain comparison cannot tell -0 from 0, so
  // signbit does.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));  // like -1.2345e-07
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  std::string_view exp = s.substr(e_at + 1);
  const bool exp_negative = exp.front() == '-';
  // The sign is removed because from_chars for integers rejects a leading plus, as in "e+38"; it
  // is put back when the exponent is passed on.
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  int e = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  std::string out;
  sql::append_json_float_digits(out, negative, digits, exp_negative ? -e : e);
  return out;
}

}  // namespace

float f32_from_text(std::string_view text) noexcept { return from_text<float>(text); }
double f64_from_text(std::string_view text) noexcept { return from_text<double>(text); }

std::string f32_text(float value) { return shortest_text(value); }
std::string f64_text(double value) { return shortest_text(value); }

// JSON has no spelling for infinity or NaN, and f32_text accepts finite values only, so the test
// has to come first.
sql::JsonValue f32_json(float value) {
  if (!std::isfinite(value)) return sql::JsonValue::null();
  return sql::JsonValue::number(f32_text(value));
}

}  // namespace viduvurar::mcp
