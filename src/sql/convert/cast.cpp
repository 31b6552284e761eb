/*
 * Moves values between SQL types through two tables and a cast matrix. try_coerce_value is the
 * lenient table; try_coerce_value_ref is the stricter one and hands some text, JSON and JSONB
 * pairs back to it. In both, an empty optional means the pair does not convert, while Err carries
 * a real failure; coerce_checked and cast_value turn the empty case into a message. cast_value
 * handles number, text, blob, boolean and vector targets itself and leaves the rest to the lenient
 * table. eval_cast wraps it with polling and takes over the conversions that can run long, and
 * eval_cast_twice chains two eval_cast calls.
 */
#include "sql/convert/cast.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "sql/convert/render.hpp"
#include "sql/datetime/date_conversions.hpp"
#include "sql/datetime/parse.hpp"
#include "sql/json/canonical_text.hpp"
#include "sql/json/json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

using Coerced = Result<std::optional<Value>, SqlError>;

std::string type_name(const Value& v) { return fmt_data_type(type_of(v)); }

SqlError cannot_cast_type(const Value& v, std::string_view target) {
  return SqlError::invalid_value(fmt::format("cannot cast {} to {}", type_name(v), target));
}

SqlError cannot_cast_text(std::string_view text, std::string_view target) {
  return SqlError::invalid_value(fmt::format("cannot cast '{}' to {}", text, target));
}

// A failed parse means "does not convert"; only a missing service is reported.
template <class T>
Coerced from_parse(Result<T, SqlError> r, Value (*make)(T)) {
  if (r.ok()) return std::optional<Value>(make(*r));
  if (r.error().is(SqlError::Kind::Unsupported)) return Err{std::move(r).error()};
  // The parser's own message is dropped here; cast_value and coerce_checked word the failure
  // themselves from the types involved.
  return std::optional<Value>();
}

Coerced text_as_json(std::string_view text) {
  auto ok = validate_json_text(text);
  // Validation only decides yes or no. The value is built from the text as given, so spacing and
  // key order are not normalised on this path.
  if (ok.ok()) return std::optional<Value>(Value::json(text));
  if (ok.error().is(SqlError::Kind::Unsupported)) return Err{std::move(ok).error()};
  return std::optional<Value>();
}

Coerced text_as_jsonb(std::string_view text) {
  // The template argument has to be written out: a lambda is not a function pointer until it is
  // converted, so T could not be deduced from it.
  return from_parse<Value>(json_text_to_jsonb(text), [](Value v) { return v; });
}

Coerced jsonb_as_text(std::string_view payload, ValueTag tag) {
  // The tag picks whether the result is a Text or a Json value. The null context means this route
  // does not poll; eval_cast makes its own call when it has a context.
  auto text = jsonb_to_json_value(payload, tag, nullptr, false);
  if (text.ok()) return std::optional<Value>(std::move(*text));
  if (text.error().is(SqlError::Kind::Unsupported)) return Err{std::move(text).error()};
  return std::optional<Value>();
}

// Must hold before a narrowing cast to 32 bits, which would otherwise wrap a large integer into an
// unrelated date or interval.
bool fits_i32(std::int64_t n) {
  return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

// Used for TIME, DATE, TIMESTAMP and INTERVAL, where value_to_text also ends in render_value, so
// an implicit conversion and a CAST give the same text.
Value display_text(const Value& v) { return Value::text(render_value(v)); }

// The decimal exponent that decides overflow (>0) or underflow (<=0) of a
// syntactically valid number that from_chars reported out of range.
bool overflows(std::string_view digits_and_exponent) {
  // Finds where the first non-zero digit stands relative to the decimal point, then shifts it by
  // the exponent. For 1e400 that is 400 + 1 = 401, an overflow; for 0.001e-400 it is -400 - 2 =
  // -402, an underflow.
  std::int64_t exp = 0;
  const std::size_t e = digits_and_exponent.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view x = digits_and_exponent.substr(e + 1);
    bool neg = false;
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) neg = x[0] == '-', x.remove_prefix(1);
    // The cap keeps an exponent of any length from overflowing the 64-bit sum, and it is already
    // far beyond what a double can hold.
    for (char c : x) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  const std::string_view mantissa = digits_and_exponent.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  const std::size_t first_nonzero = int_part.find_first_not_of('0');
  // Leading zeros carry no magnitude: in 0012 the first non-zero digit is at index 2 of 4, so two
  // digits count.
  if (first_nonzero != std::string_view::npos)
    return exp + static_cast<std::int64_t>(int_part.size() - first_nonzero) > 0;
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // An empty or all-zero fraction gives npos, which min turns into the length of the fraction.
  const std::size_t zeros = std::min(frac.find_first_not_of('0'), frac.size());
  return exp - static_cast<std::int64_t>(zeros) > 0;
}

template <class F>
std::optional<F> parse_float_impl(std::string_view s) noexcept {
  // The sign is taken off by hand because from_chars refuses a leading '+'. A second sign, as in
  // "+-5", then fails because the scan below finds no digit.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (ascii_iequals(s, "nan"))
    return neg ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
  // digits [. digits] [e [+-] digits], at least one mantissa digit.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  // Refuses "", "." and "e5", while "5." and ".5" pass with one digit each.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // "1e" and "1e+" are refused as a whole, not read as 1.
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  F value{};
  // Parses straight into F. Reading a float through double would round twice and could land on a
  // neighbouring float.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves value untouched, so the limit is chosen here: as a
    // double, 1e400 becomes infinity and 1e-400 becomes zero.
    value = overflows(s) ? std::numeric_limits<F>::infinity() : F(0);
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // Applying the sign last also covers the limits, so "-1e400" gives negative infinity and "-0"
  // gives negative zero.
  return neg ? -value : value;
}

// Copies a text into a new value of `tag` in pieces of 8,192 bytes, polling before each.
Result<Value, SqlError> chunked_value(ValueTag tag, std::string_view text, InterruptContext* ctx) {
  char* out = nullptr;
  // The bytes are uninitialised until the loop has run to its end. An interrupt returns from
  // inside the loop, so a half-filled value does not reach the caller. ctx is used without a test
  // and must not be null.
  Value v = Value::bytes_uninit(tag, text.size(), &out);
  for (std::size_t at = 0; at < text.size(); at += kInterruptChunk) {
    VIDU_TRY(ctx->poll());
    // The last piece is shorter: the minimum keeps the copy inside both buffers. An empty text
    // skips the loop altogether.
    const std::size_t n = std::min(kInterruptChunk, text.size() - at);
    std::memcpy(out + at, text.data() + at, n);
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_integer_syntax(std::string_view s) noexcept {
  // from_chars accepts '-' but not '+', so the plus is removed first. Without the check after it,
  // "+-5" would then be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || (s.size() == 1 && s[0] == '-')) return std::nullopt;
  std::int64_t v;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, and a number beyond 64 bits is a failure here, not a
  // saturated value. No white space is skipped, so callers that allow it trim first.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_syntax(std::string_view s) noexcept { return parse_float_impl<double>(s); }
std::optional<float> parse_float32_syntax(std::string_view s) noexcept { return parse_float_impl<float>(s); }

std::int64_t float_to_integer(double d) noexcept {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these three
  // tests must come before the cast.
  if (std::isnan(d)) return 0;
  // 9223372036854775808.0 is 2^63, one more than the largest integer, hence >=. The lower limit
  // -2^63 is itself a valid integer, hence the plain < on the next line.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncation toward zero, in range
}

// Whole words only: "t" or "y" gives nothing, and so does " true" unless the caller has trimmed
// it.
std::optional<bool> parse_boolean_word(std::string_view s) noexcept {
  for (std::string_view w : {"1", "on", "yes", "true"}) {
    if (ascii_iequals(s, w)) return true;
  }
  for (std::string_view w : {"0", "no", "off", "false"}) {
    if (ascii_iequals(s, w)) return false;
  }
  return std::nullopt;
}

// The lenient table. A pair that is not listed falls out of the switch to the empty optional; TEXT
// to INTEGER or REAL is such a pair, although cast_value and the strict table both accept it.
Coerced try_coerce_value(Value v, DataType target) {
  // A NULL result is a filled optional holding a NULL value, which callers must keep apart from
  // the empty optional that means no conversion.
  if (target.tag == ValueTag::Null || v.is_null()) return std::optional<Value>(Value());
  // Taking v by value lets a value that already has the right type be moved through unchanged.
  if (type_of(v) == target) return std::optional<Value>(std::move(v));
  const ValueTag to = target.tag;
  const auto some = [](Value x) { return Coerced(std::optional<Value>(std::move(x))); };
  switch (v.tag()) {
    case ValueTag::Integer: {
      const std::int64_t n = v.as_int();
      switch (to) {
        // Large integers may be rounded here; the strict table checks for exactness first.
        case ValueTag::Real: return some(Value::real(static_cast<double>(n)));
        case ValueTag::Boolean: return some(Value::boolean(n != 0));
        case ValueTag::Time:
          if (n >= 0 && n <= kTimeMax) return some(Value::time(n));
          break;
        case ValueTag::Date:
          // An integer equal to one of the two sentinels is refused, otherwise a plain number
          // would silently become an infinite date.
          if (fits_i32(n) && n != kDateNegInfinity && n != kDatePosInfinity) {
            return some(Value::date(static_cast<std::int32_t>(n)));
          }
          break;
        case ValueTag::Timestamp: {
          std::int64_t micros;
          // The integer counts seconds, and the multiplication is checked because a large count
          // does not fit in 64 bits as microseconds.
          if (!__builtin_mul_overflow(n, kMicrosPerSecond, &micros)) return some(Value::timestamp(micros));
          break;
        }
        case ValueTag::Interval:
          if (fits_i32(n)) return some(Value::interval(0, static_cast<std::int32_t>(n), 0));
          break;
        default: break;
      }
      break;
    }
    case ValueTag::Real:
      if (to == ValueTag::Integer) return some(Value::integer(float_to_integer(v.as_real())));
      break;
    case ValueTag::Boolean:
      if (to == ValueTag::Integer) return some(Value::integer(v.as_bool() ? 1 : 0));
      break;
    case ValueTag::Text: {
      const std::string_view t = v.as_text();
      switch (to) {
        case ValueTag::Time: return from_parse<std::int64_t>(parse_time(t), Value::time);
        case ValueTag::Date: return from_parse<std::int32_t>(parse_date(t), Value::date);
        case ValueTag::Timestamp: return from_parse<std::int64_t>(parse_timestamp(t), Value::timestamp);
        case ValueTag::Interval:
          return from_parse<Interval>(parse_interval(t), [](Interval iv) { return Value::interval(iv); });
        case ValueTag::Json: return text_as_json(t);
        case ValueTag::Jsonb: return text_as_jsonb(t);
        default: break;
      }
      break;
    }
    case ValueTag::Time:
      if (to == ValueTag::Integer) return some(Value::integer(v.as_time()));
      if (to == ValueTag::Text) return some(display_text(v));
      break;
    case ValueTag::Date: {
      const std::int32_t d = v.as_date();
      // Mirrors the test in the integer branch: an infinite date has no day number to return.
      if (to == ValueTag::Integer && d != kDateNegInfinity && d != kDatePosInfinity)
        return some(Value::integer(d));
      if (to == ValueTag::Text) return some(display_text(v));
      if (to == ValueTag::Timestamp) {
        auto ts = date_to_timestamp(d);
        // A date that has no timestamp is treated as not converting, so the error from
        // date_to_timestamp goes no further.
        if (ts.ok()) return some(Value::timestamp(*ts));
      }
      break;
    }
    case ValueTag::Timestamp: {
      const std::int64_t ts = v.as_timestamp();
      const bool infinite = ts == kTimestampNegInfinity || ts == kTimestampPosInfinity;
      // Division rounds toward zero: -1,500,000 microseconds gives -1 second.
      if (to == ValueTag::Integer && !infinite) return some(Value::integer(ts / kMicrosPerSecond));
      if (to == ValueTag::Text) return some(display_text(v));
      if (to == ValueTag::Date) {
        // The sentinels must be mapped before the division, which would turn them into ordinary
        // days.
        if (ts == kTimestampPosInfinity) return some(Value::date(kDatePosInfinity));
        if (ts == kTimestampNegInfinity) return some(Value::date(kDateNegInfinity));
        // Rounds down, so a moment before day 0 belongs to the day before it: ts = -1 gives
        // quotient 0 and a negative remainder, hence day -1. Plain division would put it on day 0.
        const std::int64_t q = ts / kMicrosPerDay - ((ts % kMicrosPerDay) < 0 ? 1 : 0);
        return some(Value::date(static_cast<std::int32_t>(q)));
      }
      break;
    }
    case ValueTag::Interval:
      if (to == ValueTag::Text) return some(display_text(v));
      break;
    case ValueTag::Json:
      if (to == ValueTag::Text) return some(Value::text(v.as_text()));
      if (to == ValueTag::Jsonb) return text_as_jsonb(v.as_text());
      break;
    case ValueTag::Jsonb:
      if (to == ValueTag::Text || to == ValueTag::Json) return jsonb_as_text(v.as_bytes(), to);
      break;
    default: break;
  }
  return std::optional<Value>();
}

std::optional<Value> coerce_value(Value v, DataType target) {
  auto r = try_coerce_value(std::move(v), target);
  // Folds an error into "no conversion"; callers that must see Unsupported use try_coerce_value
  // instead.
  return r.ok() ? std::move(*r) : std::nullopt;
}

// The strict table. A non-null value with a Null target finds no branch here and does not convert,
// whereas try_coerce_value turns it into NULL.
Coerced try_coerce_value_ref(const Value& v, DataType target) {
  if (v.is_null()) return std::optional<Value>(Value());
  if (type_of(v) == target) return std::optional<Value>(v);
  const ValueTag to = target.tag;
  const auto some = [](Value x) { return Coerced(std::optional<Value>(std::move(x))); };
  switch (v.tag()) {
    case ValueTag::Integer: {
      const std::int64_t n = v.as_int();
      if (to == ValueTag::Real) {
        // Exact when the significant bits, highest to lowest set bit, number at most 53.
        const std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        // 2^53 + 1 spans 54 bits and is refused, while 2^60 has a single significant bit and
        // passes. The magnitude is taken as unsigned so that the most negative integer has one
        // too.
        if (m == 0 || 64 - std::countl_zero(m) - std::countr_zero(m) <= 53)
          return some(Value::real(static_cast<double>(n)));
      }
      // Only 0 and 1 survive the trip to BOOLEAN and back, so 2 is refused here though the lenient
      // table reads it as true.
      if (to == ValueTag::Boolean && (n == 0 || n == 1)) return some(Value::boolean(n == 1));
      break;
    }
    case ValueTag::Real: {
      const double d = v.as_real();
      // The value must be whole and inside [-2^63, 2^63). The upper end is excluded because 2^63
      // does not fit, and the range test keeps the cast below defined.
      if (to == ValueTag::Integer && std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        return some(Value::integer(static_cast<std::int64_t>(d)));
      }
      break;
    }
    case ValueTag::Text: {
      const std::string_view t = v.as_text();
      if (to == ValueTag::Integer) {
        const auto n = parse_integer_syntax(t);
        // Writing the number back must give the same text, so "42" converts while "042", "+42",
        // "-0" and " 42" do not.
        if (n && int_to_text(*n) == t) return some(Value::integer(*n));
        break;
      }
      if (to == ValueTag::Real) {
        const auto d = parse_float_syntax(t);
        // Overflow shows up as infinity, so this refuses "1e400" along with "inf" and "nan".
        // Spelling is free here: "1.50" is accepted.
        if (d && std::isfinite(*d)) return some(Value::real(*d));
        break;
      }
      if (to == ValueTag::Time || to == ValueTag::Date || to == ValueTag::Timestamp ||
          to == ValueTag::Interval || to == ValueTag::Json || to == ValueTag::Jsonb) {
        // Passes a copy of v, since the lenient table takes ownership of its argument.
        return try_coerce_value(v, target);
      }
      break;
    }
    case ValueTag::Boolean:
      if (to == ValueTag::Integer) return some(Value::integer(v.as_bool() ? 1 : 0));
      break;
    case ValueTag::Date:
      if (to == ValueTag::Timestamp) {
        auto ts = date_to_timestamp(v.as_date());
        if (ts.ok()) return some(Value::timestamp(*ts));
      }
      break;
    case ValueTag::Timestamp: {
      const std::int64_t ts = v.as_timestamp();
      if (to != ValueTag::Date) break;
      // Sentinels go first, because they need not be whole multiples of a day.
      if (ts == kTimestampPosInfinity) return some(Value::date(kDatePosInfinity));
      if (ts == kTimestampNegInfinity) return some(Value::date(kDateNegInfinity));
      // Only an exact midnight converts; any other time of day would be lost. With no remainder,
      // plain division is right for negative days too.
      if (ts % kMicrosPerDay == 0) return some(Value::date(static_cast<std::int32_t>(ts / kMicrosPerDay)));
      break;
    }
    case ValueTag::Json:
      if (to == ValueTag::Text || to == ValueTag::Jsonb) return try_coerce_value(v, target);
      break;
    case ValueTag::Jsonb:
      if (to == ValueTag::Text || to == ValueTag::Json) return try_coerce_value(v, target);
      break;
    default: break;
  }
  return std::optional<Value>();
}

std::optional<Value> coerce_value_ref(const Value& v, DataType target) {
  auto r = try_coerce_value_ref(v, target);
  return r.ok() ? std::move(*r) : std::nullopt;
}

Result<Value, SqlError> coerce_checked(Value v, DataType target, bool strict) {
  std::optional<Value> out =
      strict ? VIDU_TRY(try_coerce_value_ref(v, target)) : VIDU_TRY(try_coerce_value(v, target));
  // v is copied into the lenient call, not moved, because its type is still needed for this
  // message. An Err from either table has already returned above.
  if (!out) return Err{SqlError::type_mismatch(fmt_data_type(target), type_name(v))};
  return std::move(*out);
}

Result<Value, SqlError> parse_vector_literal(std::string_view text, std::size_t dim) {
  std::string_view s = trim_unicode_white_space(text);
  // Brackets come off only as a pair, so "[1,2" keeps its '[' and fails on the element "[1". The
  // size test also keeps front and back away from an empty text.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::vector<float> elements;
  // For "1, 2" the pieces start at 0 and 2; the last one sets start to size + 1, which ends the
  // loop. A trailing comma leaves start equal to size and gives one more, empty piece.
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    const std::string_view piece = trim_unicode_white_space(s.substr(start, comma - start));
    start = comma + 1;
    // Empty pieces are skipped, not counted: "1,,2" has two elements, and "[]" has none.
    if (piece.empty()) continue;
    const auto f = parse_float32_syntax(piece);
    if (!f) return Err{SqlError::invalid_value(fmt::format("invalid vector element: '{}'", piece))};
    elements.push_back(*f);
  }
  if (elements.size() != dim) {
    return Err{SqlError::invalid_value(
        fmt::format("vector literal has {} elements, expected {}", elements.size(), dim))};
  }
  return Value::vector(elements);
}

// NULL casts to NULL for any target, so the branches below can assume a real value.
Result<Value, SqlError> cast_value(const Value& v, DataType target) {
  if (v.is_null() || target.tag == ValueTag::Null) return Value();
  switch (target.tag) {
    case ValueTag::Integer:
      switch (v.tag()) {
        case ValueTag::Integer: return v;
        case ValueTag::Real: return Value::integer(float_to_integer(v.as_real()));
        case ValueTag::Boolean: return Value::integer(v.as_bool() ? 1 : 0);
        case ValueTag::Text: {
          const std::string_view t = trim_unicode_white_space(v.as_text());
          // Integer syntax is tried first to keep all 64 bits: 9007199254740993 would become
          // 9007199254740992 by way of double.
          if (const auto n = parse_integer_syntax(t)) return Value::integer(*n);
          // Catches what the first attempt refused: "1.9" gives 1, "1e3" gives 1000, and an
          // integer too large for 64 bits saturates.
          if (const auto d = parse_float_syntax(t)) return Value::integer(float_to_integer(*d));
          // The message quotes the text as the user gave it, before trimming.
          return Err{cannot_cast_text(v.as_text(), "INTEGER")};
        }
        default: return Err{cannot_cast_type(v, "INTEGER")};
      }
    case ValueTag::Real:
      switch (v.tag()) {
        case ValueTag::Integer: return Value::real(static_cast<double>(v.as_int()));
        case ValueTag::Real: return v;
        case ValueTag::Boolean: return Value::real(v.as_bool() ? 1.0 : 0.0);
        case ValueTag::Text:
          if (const auto d = parse_float_syntax(trim_unicode_white_space(v.as_text())))
            return Value::real(*d);
          return Err{cannot_cast_text(v.as_text(), "REAL")};
        default: return Err{cannot_cast_type(v, "REAL")};
      }
    case ValueTag::Text: return Value::text(VIDU_TRY(value_to_text(v)));
    case ValueTag::Blob:
      if (v.tag() == ValueTag::Text) return Value::blob(v.as_text());
      if (v.tag() == ValueTag::Blob) return v;
      return Err{cannot_cast_type(v, "BLOB")};
    case ValueTag::Boolean:
      switch (v.tag()) {
        case ValueTag::Integer: return Value::boolean(v.as_int() != 0);
        case ValueTag::Boolean: return v;
        case ValueTag::Text:
          if (const auto b = parse_boolean_word(trim_unicode_white_space(v.as_text())))
            return Value::boolean(*b);
          return Err{cannot_cast_text(v.as_text(), "BOOLEAN")};
        default: return Err{cannot_cast_type(v, "BOOLEAN")};
      }
    case ValueTag::Vector:
      if (v.tag() == ValueTag::Text) return parse_vector_literal(v.as_text(), target.dim);
      if (v.tag() == ValueTag::Vector) {
        // A vector is never padded or cut to fit; another dimension is an error.
        if (v.as_vector().size() == target.dim) return v;
        return Err{SqlError::invalid_value(
            fmt::format("cannot cast {} to VECTOR({}) (dim mismatch)", type_name(v), target.dim))};
      }
      return Err{
          SqlError::invalid_value(fmt::format("cannot cast {} to VECTOR({})", type_name(v), target.dim))};
    default: {  // TIME, DATE, TIMESTAMP, INTERVAL, JSON, JSONB, TSVECTOR, TSQUERY, ARRAY
      // An Err, such as Unsupported, is passed on as it is; only the empty optional becomes
      // "cannot cast".
      std::optional<Value> out = VIDU_TRY(try_coerce_value(v, target));
      if (!out) return Err{cannot_cast_type(v, fmt_data_type(target))};
      return std::move(*out);
    }
  }
}

Result<Value, SqlError> eval_cast(const Value& v, DataType target, InterruptContext* ctx) {
  if (!ctx) return cast_value(v, target);
  // Polling comes before the NULL test, so an interrupt already pending is reported even for a
  // NULL input.
  VIDU_TRY(ctx->poll());
  if (v.is_null()) return Value();
  const ValueTag from = v.tag(), to = target.tag;
  std::optional<Result<Value, SqlError>> json_result;  // the conversions whose failures become "cannot cast"
  if (from == ValueTag::Text && to == ValueTag::Json) {
    // Both steps walk the whole text, so both take the context. The copy starts only once the text
    // is known to be valid.
    auto valid = validate_json_text(v.as_text(), ctx);
    json_result = valid.ok() ? chunked_value(ValueTag::Json, v.as_text(), ctx)
                             : Result<Value, SqlError>(Err{std::move(valid).error()});
  } else if (from == ValueTag::Json && (to == ValueTag::Text || to == ValueTag::Json)) {
    json_result = chunked_value(to, v.as_text(), ctx);
  } else if ((from == ValueTag::Text || from == ValueTag::Json) && to == ValueTag::Jsonb) {
    json_result = json_text_to_jsonb(v.as_text(), ctx);
  } else if (from == ValueTag::Jsonb && (to == ValueTag::Text || to == ValueTag::Json)) {
    json_result = jsonb_to_json_value(v.as_bytes(), to, ctx, true);
  }
  Value out;
  if (json_result) {
    if (!json_result->ok()) {
      const SqlError& e = json_result->error();
      // An interrupt must stay recognisable as one and a missing service must not look like bad
      // data, so only the remaining errors are reworded.
      if (e.is_interrupted() || e.is(SqlError::Kind::Unsupported)) return Err{e};
      return Err{
          SqlError::invalid_value(fmt::format("cannot cast {} to {}", type_name(v), fmt_data_type(target)))};
    }
    out = std::move(**json_result);
  } else if (from == ValueTag::Jsonb && to == ValueTag::Jsonb) {
    // Same type on both sides: the payload is passed on without being decoded.
    out = v;
  } else if (to == ValueTag::Text &&
             (from == ValueTag::TsVector || from == ValueTag::TsQuery || from == ValueTag::Array)) {
    // These renderings can be long, so they bypass cast_value, whose value_to_text has no context
    // to poll. Their errors are returned unchanged.
    out = Value::text(VIDU_TRY(render_binary_value(v, ctx)));
  } else {
    out = VIDU_TRY(cast_value(v, target));
  }
  // Catches an interrupt that arrived during a conversion that does not poll, before its result is
  // handed out.
  VIDU_TRY(ctx->poll());
  return out;
}

Result<Value, SqlError> eval_cast_twice(const Value& v, DataType inner, DataType target, InterruptContext* ctx) {
  const bool text_in = v.is(ValueTag::Text) || v.is(ValueTag::Json);
  const bool text_out = target.tag == ValueTag::Text || target.tag == ValueTag::Json;
  // With a token installed the two casts are taken, since the one-pass writer is given no context
  // and could not be stopped.
  if (text_in && inner.tag == ValueTag::Jsonb && text_out && (!ctx || !ctx->token)) {
    thread_local std::string buffer;  // reused: the value copies what it needs
    // Needed on every call: a refused text may have left partial output behind.
    buffer.clear();
    if (json_text_to_canonical_text(v.as_text(), buffer)) {
      Value out = Value::bytes(target.tag, buffer);
      // clear keeps the capacity, so after a result of more than 1 MiB the storage is swapped
      // away, or the thread would hold it from then on.
      if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);  // keep no large buffer
      return out;
    }
  }
  // Starts over from v and uses nothing of the one-pass attempt. A failure of the inner cast
  // returns before the outer one begins.
  const Value mid = VIDU_TRY(eval_cast(v, inner, ctx));
  return eval_cast(mid, target, ctx);
}

}  // namespace viduvurar::sql
