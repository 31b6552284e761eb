/*
 * Evaluates the item methods of SQL/JSON paths, such as `.double()`, `.keyvalue()` or
 * `.datetime()`, turning one item into a sequence of items or a JsonPathError. apply_item_method
 * is the general entry: in lax mode it spreads an array over its elements, and otherwise hands the
 * item to apply_one, which picks a helper by method and value kind. Items that already carry a
 * datetime take a separate route through apply_to_datetime. Two pieces of state outlive a single
 * call: the object ids in the registry of the environment, and a small per-thread cache of
 * datetimes made from path literals.
 */
#include "sql/json/path_methods.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "sql/json/path_numeric.hpp"
#include "sql/json/path_template.hpp"

namespace viduvurar::sql {

namespace {

using Seq = PathItems;
using SeqResult = Result<Seq, JsonPathError>;
using K = JsonPathErrorKind;

// The error builders take the bare method name; the leading dot and the parentheses come from the
// format string.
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

// Computed numbers go back into JSON as text, so the digits come from render_path_numeric and not
// from a binary double.
PathItem number_item(const PathNumeric& n) { return make_owned_item(JsonValue::number(render_path_numeric(n))); }

// Returns a view into the argument, so the text must outlive the result. The set of spaces is
// fixed and does not depend on the locale.
std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A to Z pass through unchanged, so UTF-8 sequences stay intact and the locale plays
// no part.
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
  // The length is at least 5 here, as the text starts with `nan(` and ends with `)`, so `size() -
  // 5` cannot wrap. `nan()` gives an empty run of characters and is accepted; `nan(a-b)` is not.
  if (v.starts_with("nan(") && v.ends_with(")")) {
    for (char c : v.substr(4, v.size() - 5))
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
  }
  return false;
}

Result<PathNumeric, JsonPathError> parse_number_item(const JsonValue& v) {
  auto n = parse_numeric(v.text());
  // The text of a JSON number already has numeric form, so a failed parse is reported as overflow
  // and not as an invalid argument.
  if (!n) return Err{overflow()};
  return std::move(*n);
}

// `.number()` and `.decimal()`: the input as a numeric.
Result<PathNumeric, JsonPathError> numeric_input(const JsonValue& v, const char* m) {
  // Callers have ruled out kinds other than number and string, so whatever is not a number here is
  // read as a string.
  if (v.kind() == JsonKind::Number) return parse_number_item(v);
  std::string_view t = trim_ascii(v.text());
  // Tested before parsing so that `inf` or `-nan` gets its own error kind instead of the general
  // invalid argument one.
  if (is_nan_or_infinity(t)) return Err{nan_or_infinity(m)};
  if (auto n = parse_numeric(t)) return std::move(*n);
  // Quotes the text as it was given, with its surrounding spaces, not the trimmed view.
  return Err{invalid_argument(v.text(), m, "numeric")};
}

SeqResult decimal_method(const JsonValue& v, const ItemMethod& m) {
  const char* name = m.kind == MethodKind::Number ? "number" : "decimal";
  auto n = numeric_input(v, name);
  if (!n) return Err{std::move(n.error())};
  // Without a precision there is nothing to round to, so `.decimal()` then gives the same result
  // as `.number()`.
  if (m.kind == MethodKind::Number || !m.precision) return Seq{number_item(n.value())};
  const std::int64_t p = *m.precision;
  const std::int64_t s = m.scale.value_or(0);
  // Both arguments must fit a 32-bit integer before either is held to its NUMERIC limits, and the
  // two tests give different error kinds. A precision of 5000000000 stops here, while 2000 passes
  // and fails the 1 to 1000 test below. These checks also make the narrowing cast of the scale
  // lossless.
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
  // Rounding comes before the digit check because it can add an integer digit. With precision 4
  // and scale 1, 999.96 becomes 1000.0, whose 4 integer digits exceed 4 - 1 = 3, so it is refused;
  // 999.94 becomes 999.9 and passes. Zero is exempt from the check.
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
    // The conversion targets 64 bits for both methods, so `.integer()` needs the range test that
    // follows: 3000000000 converts but is then dropped. For `.bigint()` that test cannot fail.
    i = numeric_to_i64(v.text());
    if (i && (*i < lo || *i > hi)) i.reset();
  } else if (auto r = read_integer_text(v.text(), static_cast<std::uint64_t>(hi), static_cast<std::uint64_t>(hi) + 1);
             r && !r->overflow) {
    // The largest negative magnitude is one above the largest positive one, so the sign is applied
    // in unsigned arithmetic. For 9223372036854775808 the subtraction wraps to the bit pattern of
    // the smallest int64, where negating a signed value would overflow.
    i = r->negative ? static_cast<std::int64_t>(0 - r->magnitude) : static_cast<std::int64_t>(r->magnitude);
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
    // The double is computed just to prove that the number fits. The original item is returned, so
    // its text and digits are kept, while an error quotes the rendered form.
    if (!numeric_to_double(plain)) return Err{invalid_argument(plain, "double", "double precision")};
    return Seq{item};
  }
  std::string_view t = trim_ascii(v.text());
  if (is_nan_or_infinity(t)) return Err{nan_or_infinity("double")};
  auto d = numeric_to_double(t);
  if (!d) return Err{invalid_argument(v.text(), "double", "double precision")};
  // A string does go through the double: it is printed with the fewest digits that read back as
  // the same value, then parsed again. `0.1000000000000000055` therefore yields 0.1.
  auto n = parse_numeric(fmt::format("{}", *d));
  VIDU_ASSERT(n.has_value(), "a finite double renders as a number");
  return Seq{number_item(*n)};
}

SeqResult boolean_method(const JsonValue& v) {
  if (v.kind() == JsonKind::Boolean) return Seq{make_owned_item(JsonValue::boolean(v.as_bool()))};
  if (v.kind() == JsonKind::Number) {
    auto n = parse_numeric(v.text());
    // A number must be whole and fit a 32-bit integer: 0 gives false, 7 gives true, and 1.5 or
    // 3000000000 is an error.
    if (n && n->scale == 0 && n->value >= INT32_MIN && n->value <= INT32_MAX)
      return Seq{make_owned_item(JsonValue::boolean(n->value != 0))};
    return Err{invalid_argument(v.text(), "boolean", "boolean")};
  }
  const std::string s = ascii_lower(v.text());
  // Accepts the listed prefixes in either letter case. A lone `o` is in neither list, since it
  // could begin `on` or `off`. The text is not trimmed, so ` true` with a leading space is
  // refused.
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

JsonPathError interrupted() { return JsonPathError{K::Interrupted, "statement interrupted"}; }

// A direct poll before work proportional to a long text.
Result<void, JsonPathError> poll_long_text(const MethodEnv& env, std::string_view text) {
  // Short texts skip the poll, which keeps the common case cheap. A null interrupt context means
  // there is nothing to poll.
  if (text.size() >= kInterruptChunk && env.interrupt && env.interrupt->cancelled()) return Err{interrupted()};
  return {};
}

// The items `.datetime()` and `.datetime(template)` made of path literals
// on this thread, by input and template text: the same texts always give
// the same item (the methods read nothing else), and a literal is met again
// on every row. Only items are kept, never errors; texts are short.
class LiteralDatetimes {
 public:
  static constexpr std::size_t kMaxText = 128;
  // The returned pointer refers to a slot that a later keep may overwrite, so the caller copies
  // the item at once.
  const PathItem* find(std::string_view input, const std::optional<std::string>& templ) const {
    // A slot without a datetime has not been filled and must not match. Comparing has_template
    // keeps a call without a template apart from one whose template is empty.
    for (const Slot& s : slots_)
      if (s.item.datetime && s.input == input && s.has_template == templ.has_value() &&
          (!templ || s.templ == *templ))
        return &s.item;
    return nullptr;
  }
  void keep(std::string_view input, const std::optional<std::string>& templ, const PathItem& item) {
    if (input.size() > kMaxText || (templ && templ->size() > kMaxText)) return;
    // Slots are replaced in turn, so the fifth item kept overwrites the first. datetime_method
    // calls keep after a failed find, so the same texts do not fill two slots.
    Slot& s = slots_[next_++ % std::size(slots_)];
    s.input.assign(input);
    s.has_template = templ.has_value();
    s.templ.assign(templ ? *templ : std::string());
    s.item = item;
  }

 private:
  struct Slot {
    std::string input, templ;
    bool has_template = false;
    PathItem item;
  };
  Slot slots_[4];
  std::size_t next_ = 0;
};

LiteralDatetimes& literal_datetimes() {
  // One cache per thread means that lookups and replacements need no lock.
  thread_local LiteralDatetimes cache;
  return cache;
}

// `.datetime()` and `.datetime(template)` of a string.
SeqResult datetime_of_text(std::string_view text, const ItemMethod& m, const MethodEnv& env) {
  if (m.template_text) {
    // The template has its own length, unrelated to the input's, so it is polled separately.
    VIDU_TRY(poll_long_text(env, *m.template_text));
    if (env.templates) {
      const Result<DatetimeTemplate, JsonPathError>& t = env.templates->get(*m.template_text);
      // The result is held by const reference, so the error is copied out and the entry stays
      // usable for the next lookup.
      if (!t) return Err{t.error()};
      PathDatetime d = VIDU_TRY(parse_datetime_with_template(text, t.value()));
      return Seq{make_datetime_item(std::move(d))};
    }
    PathDatetime d = VIDU_TRY(parse_datetime_with_template(text, *m.template_text));
    return Seq{make_datetime_item(std::move(d))};
  }
  auto d = parse_path_datetime(text);
  if (!d)
    return Err{JsonPathError{K::DatetimeFormatNotRecognized,
                             fmt::format("datetime format is not recognized: {}", d.error().quoted_input)}};
  return Seq{make_datetime_item(std::move(d.value()))};
}

// `.datetime()`, `.datetime(template)` and the five kind methods; `text`
// is the item's text when it is a JSON string (`is_string`).
SeqResult datetime_method(bool is_string, std::string_view text, const ItemMethod& m, const MethodEnv& env) {
  if (m.kind == MethodKind::Datetime) {
    if (!is_string)
      return Err{JsonPathError{K::DatetimeNeedsString, "jsonpath item method .datetime() can only be applied to a string"}};
    VIDU_TRY(poll_long_text(env, text));
    // Values that are not path literals bypass the cache; they could differ on each row and would
    // push the literals out of its few slots.
    if (!env.literal_input) return datetime_of_text(text, m, env);
    if (const PathItem* kept = literal_datetimes().find(text, m.template_text)) return Seq{*kept};
    SeqResult made = datetime_of_text(text, m, env);
    if (made && made.value().size() == 1) literal_datetimes().keep(text, m.template_text, made.value()[0]);
    return made;
  }
  if (!is_string)
    return Err{JsonPathError{K::MethodNeedsString, fmt::format("jsonpath item method .{}() can only be applied to a string",
                                                               method_keyword(m.kind))}};
  VIDU_TRY(poll_long_text(env, text));
  static const DatetimeSession kUtc{};
  // The result can depend on the session settings passed here, which are not part of the cache
  // key, so these methods do not use the literal cache. Without a session in the environment a
  // default one applies.
  PathDatetime d = VIDU_TRY(eval_datetime_cast_method(text, m, env.datetime ? *env.datetime : kUtc));
  return Seq{make_datetime_item(std::move(d))};
}

// The methods over a datetime item.
SeqResult apply_to_datetime(const PathItem& item, const ItemMethod& m, const MethodEnv& env) {
  switch (m.kind) {
    case MethodKind::Type: return Seq{make_owned_item(JsonValue::string(datetime_type_name(item.datetime->kind)))};
    case MethodKind::Size:
      if (env.strict)
        return Err{JsonPathError{K::SizeNeedsArray, "jsonpath item method .size() can only be applied to an array"}};
      // Lax mode treats a single item as an array of one element, hence size 1.
      return Seq{make_owned_item(JsonValue::number("1"))};
    case MethodKind::String: return Seq{make_owned_item(JsonValue::string(item.datetime->text))};
    case MethodKind::Double: return Err{needs_string_or_numeric("double")};
    case MethodKind::Bigint: return Err{needs_string_or_numeric("bigint")};
    case MethodKind::Integer: return Err{needs_string_or_numeric("integer")};
    case MethodKind::Number: return Err{needs_string_or_numeric("number")};
    case MethodKind::Decimal: return Err{needs_string_or_numeric("decimal")};
    case MethodKind::Ceiling: return Err{needs_numeric("ceiling")};
    case MethodKind::Floor: return Err{needs_numeric("floor")};
    case MethodKind::Abs: return Err{needs_numeric("abs")};
    case MethodKind::Keyvalue:
      return Err{JsonPathError{K::KeyValueNeedsObject, "jsonpath item method .keyvalue() can only be applied to an object"}};
    case MethodKind::Boolean:
      return Err{JsonPathError{K::BooleanMethodType,
                               "jsonpath item method .boolean() can only be applied to a boolean, string, or "
                               "numeric value"}};
    // The datetime methods take strings, so passing false for is_string always ends in the
    // matching error, even though the item's JSON value is a string.
    default: return datetime_method(false, {}, m, env);
  }
}

SeqResult apply_one(const PathItem& item, const ItemMethod& m, const MethodEnv& env) {
  // This must come before the switch on the value. A datetime item also holds its text as a JSON
  // string, so without this test `.type()` would answer `string` and `.double()` would try to
  // parse the text.
  if (item.datetime) return apply_to_datetime(item, m, env);
  const bool strict = env.strict;
  const JsonValue& v = *item.value;
  const JsonKind k = v.kind();
  const bool num = k == JsonKind::Number;
  const bool str_or_num = num || k == JsonKind::String;
  if (k == JsonKind::String) VIDU_TRY(poll_long_text(env, v.text()));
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
      // Taken once before the loop so that the entries of one object share its id: `{"a": 5, "b":
      // 6}` gives two objects with equal `id`. An empty object gives an empty sequence. The
      // environment must supply a registry for this method.
      const std::int64_t id = env.registry->id_of(item);
      Seq out;
      for (const JsonMember& mem : v.members()) {
        if (!poll_step(env.interrupt)) return Err{interrupted()};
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
      // Returns the item itself, so it keeps sharing its owner and no new value is allocated.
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
    default: return datetime_method(k == JsonKind::String, v.text(), m, env);
  }
}

}  // namespace

bool is_datetime_method(MethodKind m) {
  switch (m) {
    case MethodKind::Datetime:
    case MethodKind::Date:
    case MethodKind::Time:
    case MethodKind::TimeTz:
    case MethodKind::Timestamp:
    case MethodKind::TimestampTz: return true;
    default: return false;
  }
}

// Takes the text directly, without building an item around it. It skips the dispatch in apply_one,
// so `m` should be one of the kinds that is_datetime_method accepts.
SeqResult apply_datetime_method_to_text(std::string_view text, const ItemMethod& m, const MethodEnv& env) {
  VIDU_TRY(poll_long_text(env, text));  // as apply_one does for every string
  return datetime_method(true, text, m, env);
}

std::int64_t ObjectIdRegistry::id_of(const PathItem& object) {
  // Identity is the address of the value, not its content: two equal objects stored apart get
  // different ids, and the same object asked for again gets the id it already has.
  auto [it, inserted] = ids_.try_emplace(object.value, 0);
  if (inserted) {
    VIDU_ASSERT(last_ < std::numeric_limits<std::int64_t>::max(),
                "one JSONPath evaluation cannot contain more than i64::MAX objects");
    it->second = ++last_;
    // Holding the owner stops a temporary object from being freed during the registry's life.
    // Otherwise a later object could land on the same address and wrongly inherit its id. An item
    // without an owner must be kept alive by the caller.
    if (object.owner) keep_alive_.push_back(object.owner);
  }
  return it->second;
}

PathItem make_owned_item(JsonValue v) {
  auto sp = std::make_shared<const JsonValue>(std::move(v));
  // Read before `sp` is moved into the item, as a moved-from shared_ptr is null.
  const JsonValue* p = sp.get();
  return PathItem{std::move(sp), p, nullptr, {}, {}};
}

PathItem make_datetime_item(PathDatetime v) {
  // One allocation holds the text item and the datetime; `owner` shares it.
  struct Both {
    JsonValue json;
    PathDatetime datetime;
  };
  // Built first because `v`, including its text, is moved away on the next line.
  JsonValue json = JsonValue::string(v.text);
  auto both = std::make_shared<const Both>(Both{std::move(json), std::move(v)});
  // The aliasing constructor points at the JSON part but counts references on the whole
  // allocation, so the datetime pointer stays valid for as long as the owner does.
  std::shared_ptr<const JsonValue> owner(both, &both->json);
  return PathItem{std::move(owner), &both->json, &both->datetime, {}, {}};
}

SeqResult apply_item_method(const PathItem& item, const ItemMethod& m, const MethodEnv& env) {
  // `.type()` and `.size()` describe the array itself and so are not spread over its elements. In
  // strict mode the array goes to apply_one unchanged, where a method such as `.abs()` reports an
  // error.
  if (!env.strict && !item.datetime && item.value->kind() == JsonKind::Array && m.kind != MethodKind::Type &&
      m.kind != MethodKind::Size) {
    Seq out;
    for (const JsonValue& el : item.value->items()) {
      if (!poll_step(env.interrupt)) return Err{interrupted()};
      // The element is not copied. Its item points into the array and carries the array's owner,
      // which keeps that storage alive after this call.
      auto r = apply_item_method(PathItem{item.owner, &el, nullptr, {}, {}}, m, env);
      // One failing element fails the whole call, and results gathered so far are dropped: `[1,
      // "x"]` with `.abs()` gives an error, not 1. An empty array gives an empty sequence.
      if (!r) return r;
      for (PathItem& x : r.value()) out.push_back(std::move(x));
    }
    return out;
  }
  return apply_one(item, m, env);
}

}  // namespace viduvurar::sql
