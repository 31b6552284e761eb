/*
 * Reads typed fields out of JSON payloads and builds JSON numbers for them. Integers are parsed
 * from and written as decimal text without passing through a double, so a value such as
 * 9007199254740993 keeps its last digit. The field readers look up the member, check its JSON
 * kind, and hand number text to the parsers at the end. Required readers report a GraphError,
 * while optional ones fall back to zero, false or an empty optional.
 */
#include "agent/graph/payload_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "llm/canonical.hpp"
#include "llm/reply_json.hpp"

namespace viduvurar::agent {
namespace {

bool all_digits(std::string_view s) {
  // Without this test an empty text, or a lone sign once stripped by the callers, would count as
  // digits.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether an out-of-range decimal text is too large (else too small): the
// decimal exponent of its first significant digit decides.
bool overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long int_digits = 0;  // significant digits before the point
  long long lead_zeros = 0;  // zeros after the point before the first significant digit
  bool seen = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seen && text[i] == '0')
        ++lead_zeros;
      else
        seen = true;
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The exponent stops growing once it reaches 1000000000, so a very long exponent cannot
      // overflow the counter; its sign and rough size are all that matter.
      if (exp < 1000000000LL) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // For "1e400" this is 1 + 400 = 401, too large; for "0.001e-400" it is -2 - 400 = -402, too
  // small. Zero is a good enough border because texts that reach this point lie far from 1 on
  // either side.
  const long long magnitude = (int_digits > 0 ? int_digits : -lead_zeros) + exp;
  return magnitude > 0;
}

JsonValue number_text(const char* first, const char* last) {
  return JsonValue::number(std::string(first, last));
}

}  // namespace

double number_text_value(std::string_view text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars gives the same error for too large and too small and leaves v untouched, so the
  // text itself has to decide. "-1e400" gives minus infinity and "-1e-400" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    const bool negative = !text.empty() && text[0] == '-';
    if (overflows(text))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
  }
  if (r.ec != std::errc()) return std::numeric_limits<double>::quiet_NaN();
  return v;
}

float round_to_float(double d) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kHalfUlp = 0x1p103;  // half the spacing of floats at the top of the range
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // The largest float is 2^128 - 2^104, so the sum is 2^128 - 2^103, which a double holds exactly.
  // Below it a value rounds to a finite float; from it upward, to infinity.
  if (std::fabs(d) < kMax + kHalfUlp) {
    // Values just above the largest float are settled by hand, because casting a double outside
    // the float range is undefined in C++.
    if (std::fabs(d) > kMax)
      return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return static_cast<float>(d);
  }
  return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

Result<std::string, GraphError> required_string(const JsonValue& payload, std::string_view atom_kind,
                                                std::string_view key) {
  const JsonValue* v = payload_member(payload, key);
  if (!v || v->kind() != JsonKind::String) return Err{GraphError::missing_string(atom_kind, key)};
  return v->text();
}

Result<std::int64_t, GraphError> required_integer(const JsonValue& payload, std::string_view atom_kind,
                                                  std::string_view key) {
  const JsonValue* v = payload_member(payload, key);
  if (v && v->kind() == JsonKind::Number) {
    // A number that is not a plain integer in range, such as 3.0 or 1e3, falls through to the same
    // error as an absent field.
    if (auto n = parse_signed_text(v->text())) return *n;
  }
  return Err{GraphError::missing_integer(atom_kind, key)};
}

std::uint64_t optional_unsigned(const JsonValue& payload, std::string_view key, std::uint64_t max) {
  const JsonValue* v = payload_member(payload, key);
  if (!v || v->kind() != JsonKind::Number) return 0;
  const auto n = parse_unsigned_text(v->text(), true);
  // A value above max is replaced by 0, not clamped: with max 100, 150 reads as 0. Callers cannot
  // tell that from a stored 0.
  return n && *n <= max ? *n : 0;
}

std::optional<std::int64_t> optional_integer(const JsonValue& payload, std::string_view key) {
  const JsonValue* v = payload_member(payload, key);
  if (!v || v->kind() != JsonKind::Number) return std::nullopt;
  return parse_signed_text(v->text());
}

std::optional<std::string> optional_string(const JsonValue& payload, std::string_view key) {
  const JsonValue* v = payload_member(payload, key);
  if (!v || v->kind() != JsonKind::String) return std::nullopt;
  return v->text();
}

bool optional_bool(const JsonValue& payload, std::string_view key) {
  const JsonValue* v = payload_member(payload, key);
  return v && v->kind() == JsonKind::Boolean && v->as_bool();
}

std::vector<std::string> string_list(const JsonValue* value, bool string_may_hold_array) {
  std::vector<std::string> out;
  if (!value) return out;
  // A string may carry the array as JSON text, so "[\"a\", 1]" yields one entry, a. The recursive
  // call passes false, which limits the unpacking to one level.
  if (value->kind() == JsonKind::String && string_may_hold_array) {
    auto parsed = llm::read_reply_json(value->text());
    if (!parsed.ok() || parsed->kind() != JsonKind::Array) return out;
    return string_list(&*parsed, false);
  }
  if (value->kind() != JsonKind::Array) return out;
  for (const JsonValue& item : value->items())
    if (item.kind() == JsonKind::String) out.push_back(item.text());
  return out;
}

std::optional<double> finite_number(const JsonValue* value) {
  if (!value || value->kind() != JsonKind::Number) return std::nullopt;
  const double v = number_text_value(value->text());
  // Too large a number such as 1e400 became infinity and is refused here; one too small became
  // zero and is accepted.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

JsonValue json_int(std::int64_t v) {
  // The longest 64-bit integer text is 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_text(buf, r.ptr);
}

JsonValue json_uint(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_text(buf, r.ptr);
}

JsonValue json_f32(float v) {
  // JSON has no text for NaN or infinity, so null stands in, and finite_number reads it back as no
  // number.
  if (!std::isfinite(v)) return JsonValue::null();
  return JsonValue::number(llm::json_float32_text(v));
}

JsonValue json_f64(double v) {
  if (!std::isfinite(v)) return JsonValue::null();
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 stays 0.1.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_text(buf, r.ptr);
}

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text[0] == '+') text.remove_prefix(1);
  // from_chars would stop quietly at the first other character, so "12.5" must be refused before
  // it. Leading zeros pass; 18446744073709551616 passes here but fails below as out of range.
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t out = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parse_signed_text(std::string_view text) {
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t out = 0;
  // The sign is skipped for the digit test but parsed with the number, so -9223372036854775808 is
  // accepted although its digits alone would not fit. A leading plus is refused.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace viduvurar::agent
