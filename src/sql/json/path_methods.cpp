#include "sql/json/path_methods.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "sql/json/path_numeric.hpp"

namespace viduvurar::sql {

namespace {

using Seq = std::vector<PathItem>;
using SeqResult = Result<Seq, JsonPathError>;
using K = JsonPathErrorKind;

JsonPathError needs_numeric(const char* m) {
  return {K::MethodNeedsNumeric, fmt::format("jsonpath item method .{}() can only be applied to a numeric value", m)};
}
JsonPathError needs_string_or_numeric(const char* m) {
  return {K::MethodNeedsStringOrNumeric,
          fmt::format("jsonpath item method .{}() can only be applied to a string or numeric value", m)};
}
JsonPathError invalid_argument(std::string_view arg, const char* m, const char* type) {
  return {K::InvalidMethodArgument,
          fmt::format("argument \"{}\" of jsonpath item method .{}() is invalid for type {}", arg, m, type)};
}
JsonPathError nan_or_infinity(const char* m) {
  return {K::NanOrInfinity, fmt::format("NaN or Infinity is not allowed for jsonpath item method .{}()", m)};
}
JsonPathError overflow() { return {K::NumericOverflow, "value overflows numeric format"}; }

PathItem number_item(const PathNumeric& n) { return make_owned_item(JsonValue::number(render_path_numeric(n))); }

std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "inf", "infinity", "nan", "nan(chars)" after an optional sign.
bool is_nan_or_infinity(std::string_view t) {
  std::string s = ascii_lower(t);
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v == "inf" || v == "infinity" || v == "nan") return true;
  if (v.starts_with("nan(") && v.ends_with(")")) {
    for (char c : v.substr(4, v.size() - 5))
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
  }
  return false;
}

// A double from decimal or hexadecimal floating-point text; none on failure,
// overflow or underflow of a nonzero value.
std::optional<double> text_to_double(std::string_view t) {
  bool neg = false;
  std::string_view v = t;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  double d = 0;
  std::from_chars_result r{};
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    r = std::from_chars(v.data() + 2, v.data() + v.size(), d, std::chars_format::hex);
  } else {
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) return std::nullopt;
    r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  }
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return neg ? -d : d;
}

// An integer with optional sign, base prefix and single underscores between
// digits, within [lo, hi].
std::optional<std::int64_t> read_integer(std::string_view t, std::int64_t lo, std::int64_t hi) {
  t = trim_ascii(t);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0') {
    char b = static_cast<char>(t[1] | 0x20);
    base = b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 10;
    if (base != 10) t.remove_prefix(2);
  }
  std::string digits;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_' && i > 0 && i + 1 < t.size() && t[i - 1] != '_' && t[i + 1] != '_') continue;
    digits += t[i];
  }
  if (digits.empty()) return std::nullopt;
  unsigned long long mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (!neg && mag > static_cast<unsigned long long>(hi)) return std::nullopt;
  if (neg && mag > static_cast<unsigned long long>(-(lo + 1)) + 1) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

Result<PathNumeric, JsonPathError> parse_number_item(const JsonValue& v) {
  auto n = parse_path_numeric(v.text());
  if (!n) return Err{overflow()};
  return std::move(*n);
}

// `.number()` and `.decimal()`: the input as a numeric.
Result<PathNumeric, JsonPathError> numeric_input(const JsonValue& v, const char* m) {
  if (v.kind() == JsonKind::Number) return parse_number_item(v);
  std::string_view t = trim_ascii(v.text());
  if (is_nan_or_infinity(t)) return Err{nan_or_infinity(m)};
  if (auto n = parse_path_numeric(t)) return std::move(*n);
  if (auto i = read_integer(t, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()))
    return PathNumeric{mpz_class(static_cast<long>(*i)), 0};
  return Err{invalid_argument(v.text(), m, "numeric")};
}

SeqResult decimal_method(const JsonValue& v, const ItemMethod& m) {
  const char* name = m.kind == MethodKind::Number ? "number" : "decimal";
  auto n = numeric_input(v, name);
  if (!n) return Err{std::move(n.error())};
  if (m.kind == MethodKind::Number || !m.precision) return Seq{number_item(n.value())};
  const std::int64_t p = *m.precision;
  const std::int64_t s = m.scale.value_or(0);
  if (p < INT32_MIN || p > INT32_MAX)
    return Err{JsonPathError{K::DecimalPrecisionNotInteger,
                             "precision of jsonpath item method .decimal() is out of range for type integer"}};
  if (s < INT32_MIN || s > INT32_MAX)
    return Err{JsonPathError{K::DecimalScaleNotInteger,
                             "scale of jsonpath item method .decimal() is out of range for type integer"}};
  if (p < 1 || p > 1000)
    return Err{JsonPathError{K::PrecisionOutOfRange, fmt::format("NUMERIC precision {} must be between 1 and 1000", p)}};
  if (s < -1000 || s > 1000)
    return Err{JsonPathError{K::ScaleOutOfRange, fmt::format("NUMERIC scale {} must be between -1000 and 1000", s)}};
  PathNumeric r = path_numeric_round(n.value(), static_cast<std::int32_t>(s));
  if (r.value != 0 && static_cast<std::int64_t>(path_numeric_integer_digits(r)) > p - s)
    return Err{invalid_argument(v.text(), "decimal", "numeric")};
  return Seq{number_item(r)};
}

SeqResult integer_method(const JsonValue& v, bool big) {
  const char* name = big ? "bigint" : "integer";
  const std::int64_t lo = big ? std::numeric_limits<std::int64_t>::min() : INT32_MIN;
  const std::int64_t hi = big ? std::numeric_limits<std::int64_t>::max() : INT32_MAX;
  std::optional<std::int64_t> i;
  if (v.kind() == JsonKind::Number) {
    auto n = parse_path_numeric(v.text());
    if (n) {
      PathNumeric r = path_numeric_round(*n, 0);
      if (r.value.fits_slong_p() && r.value >= lo && r.value <= hi) i = r.value.get_si();
    }
  } else {
    i = read_integer(v.text(), lo, hi);
  }
  if (!i) return Err{invalid_argument(v.text(), name, name)};
  return Seq{make_owned_item(JsonValue::number(std::to_string(*i)))};
}

SeqResult double_method(const PathItem& item) {
  const JsonValue& v = *item.value;
  if (v.kind() == JsonKind::Number) {
    auto n = parse_number_item(v);
    if (!n) return Err{std::move(n.error())};
    std::string plain = render_path_numeric(n.value());
    auto d = text_to_double(plain);
    if (!d || (*d == 0 && n.value().value != 0)) return Err{invalid_argument(plain, "double", "double precision")};
    return Seq{item};
  }
  std::string_view t = trim_ascii(v.text());
  if (is_nan_or_infinity(t)) return Err{nan_or_infinity("double")};
  auto d = text_to_double(t);
  bool nonzero_text = t.find_first_of("123456789") != std::string_view::npos;
  if (!d || (*d == 0 && nonzero_text && !(t.size() > 2 && (t[1] == 'x' || t[1] == 'X')))) {
    return Err{invalid_argument(v.text(), "double", "double precision")};
  }
  auto n = parse_path_numeric(fmt::format("{}", *d));
  VIDU_ASSERT(n.has_value(), "a finite double renders as a number");
  return Seq{number_item(*n)};
}

SeqResult boolean_method(const JsonValue& v) {
  if (v.kind() == JsonKind::Boolean) return Seq{make_owned_item(JsonValue::boolean(v.as_bool()))};
  if (v.kind() == JsonKind::Number) {
    auto n = parse_path_numeric(v.text());
    if (n && n->scale == 0 && n->value >= INT32_MIN && n->value <= INT32_MAX)
      return Seq{make_owned_item(JsonValue::boolean(n->value != 0))};
    return Err{invalid_argument(v.text(), "boolean", "boolean")};
  }
  const std::string s = ascii_lower(v.text());
  static constexpr std::string_view kTrue[] = {"t", "tr", "tru", "true", "y", "ye", "yes", "on", "1"};
  static constexpr std::string_view kFalse[] = {"f", "fa", "fal", "fals", "false", "n", "no", "of", "off", "0"};
  for (std::string_view t : kTrue)
    if (s == t) return Seq{make_owned_item(JsonValue::boolean(true))};
  for (std::string_view f : kFalse)
    if (s == f) return Seq{make_owned_item(JsonValue::boolean(false))};
  return Err{invalid_argument(v.text(), "boolean", "boolean")};
}

const char* type_name(JsonKind k) {
  switch (k) {
    case JsonKind::Null: return "null";
    case JsonKind::Boolean: return "boolean";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
  }
  return "null";
}

SeqResult apply_one(const PathItem& item, const ItemMethod& m, bool strict, ObjectIdRegistry& registry) {
  const JsonValue& v = *item.value;
  const JsonKind k = v.kind();
  const bool num = k == JsonKind::Number;
  const bool str_or_num = num || k == JsonKind::String;
  switch (m.kind) {
    case MethodKind::Type: return Seq{make_owned_item(JsonValue::string(type_name(k)))};
    case MethodKind::Size:
      if (k == JsonKind::Array) return Seq{make_owned_item(JsonValue::number(std::to_string(v.items().size())))};
      if (strict)
        return Err{JsonPathError{K::SizeNeedsArray, "jsonpath item method .size() can only be applied to an array"}};
      return Seq{make_owned_item(JsonValue::number("1"))};
    case MethodKind::Double:
      if (!str_or_num) return Err{needs_string_or_numeric("double")};
      return double_method(item);
    case MethodKind::Ceiling:
    case MethodKind::Floor:
    case MethodKind::Abs: {
      const char* name = m.kind == MethodKind::Ceiling ? "ceiling" : m.kind == MethodKind::Floor ? "floor" : "abs";
      if (!num) return Err{needs_numeric(name)};
      auto n = parse_number_item(v);
      if (!n) return Err{std::move(n.error())};
      PathNumeric r = n.value();
      if (m.kind == MethodKind::Ceiling) r = path_numeric_ceil(r);
      else if (m.kind == MethodKind::Floor) r = path_numeric_floor(r);
      else r.value = abs(r.value);
      return Seq{number_item(r)};
    }
    case MethodKind::Keyvalue: {
      if (k != JsonKind::Object)
        return Err{JsonPathError{K::KeyValueNeedsObject,
                                 "jsonpath item method .keyvalue() can only be applied to an object"}};
      const std::int64_t id = registry.id_of(item);
      Seq out;
      for (const JsonMember& mem : v.members()) {
        JsonValue o = JsonValue::object();
        o.set("id", JsonValue::number(std::to_string(id)));
        o.set("key", JsonValue::string(mem.key));
        o.set("value", mem.value);
        out.push_back(make_owned_item(std::move(o)));
      }
      return out;
    }
    case MethodKind::Bigint:
    case MethodKind::Integer:
      if (!str_or_num) return Err{needs_string_or_numeric(m.kind == MethodKind::Bigint ? "bigint" : "integer")};
      return integer_method(v, m.kind == MethodKind::Bigint);
    case MethodKind::Number:
    case MethodKind::Decimal:
      if (!str_or_num) return Err{needs_string_or_numeric(m.kind == MethodKind::Number ? "number" : "decimal")};
      return decimal_method(v, m);
    case MethodKind::String:
      if (k == JsonKind::String) return Seq{item};
      if (num) return Seq{make_owned_item(JsonValue::string(v.text()))};
      if (k == JsonKind::Boolean) return Seq{make_owned_item(JsonValue::string(v.as_bool() ? "true" : "false"))};
      return Err{JsonPathError{K::StringMethodType,
                               "jsonpath item method .string() can only be applied to a boolean, string, numeric, "
                               "or datetime value"}};
    case MethodKind::Boolean:
      if (!str_or_num && k != JsonKind::Boolean)
        return Err{JsonPathError{K::BooleanMethodType,
                                 "jsonpath item method .boolean() can only be applied to a boolean, string, or "
                                 "numeric value"}};
      return boolean_method(v);
    default:
      return Err{JsonPathError{K::Unsupported, fmt::format("JSON path item method .{}()", method_keyword(m.kind))}};
  }
}

}  // namespace

std::int64_t ObjectIdRegistry::id_of(const PathItem& object) {
  auto [it, inserted] = ids_.try_emplace(object.value, 0);
  if (inserted) {
    VIDU_ASSERT(last_ < std::numeric_limits<std::int64_t>::max(),
                "one JSONPath evaluation cannot contain more than i64::MAX objects");
    it->second = ++last_;
    if (object.owner) keep_alive_.push_back(object.owner);
  }
  return it->second;
}

PathItem make_owned_item(JsonValue v) {
  auto sp = std::make_shared<const JsonValue>(std::move(v));
  const JsonValue* p = sp.get();
  return PathItem{std::move(sp), p};
}

SeqResult apply_item_method(const PathItem& item, const ItemMethod& m, bool strict, ObjectIdRegistry& registry) {
  if (!strict && item.value->kind() == JsonKind::Array && m.kind != MethodKind::Type && m.kind != MethodKind::Size) {
    Seq out;
    for (const JsonValue& el : item.value->items()) {
      auto r = apply_item_method(PathItem{item.owner, &el}, m, strict, registry);
      if (!r) return r;
      for (PathItem& x : r.value()) out.push_back(std::move(x));
    }
    return out;
  }
  return apply_one(item, m, strict, registry);
}

}  // namespace viduvurar::sql
