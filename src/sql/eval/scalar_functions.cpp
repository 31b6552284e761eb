// The scalar-function dispatcher: arguments, name, count, NULL rule, the
// dispatcher's own argument checks, then the computation or the hand-over.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "sql/eval/builtin_functions.hpp"
#include "sql/eval/datetime_functions.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/json_services.hpp"
#include "sql/eval/subquery_error.hpp"
#include "sql/eval/text_search_services.hpp"
#include "sql/fts/functions.hpp"
#include "sql/limits.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::eval {

using sql::Expr;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;
using F = ScalarFunction;

namespace {

// The evaluated arguments of one call: four inline, more on the heap.
class ArgValues {
 public:
  // Up to four arguments stay in inline_ and heap_ remains empty; a fifth moves all of them to
  // heap_, not just the surplus. data() and view() repeat this size test and must agree with it,
  // or values would be written to one store and read from the other.
  explicit ArgValues(std::size_t n) : n_(n) {
    if (n > inline_.size()) heap_.resize(n);
  }
  Value* data() noexcept { return n_ > inline_.size() ? heap_.data() : inline_.data(); }
  std::span<const Value> view() const noexcept {
    // The length is n_, so unused inline slots do not show up as extra arguments.
    return {n_ > inline_.size() ? heap_.data() : inline_.data(), n_};
  }

 private:
  std::size_t n_;
  std::array<Value, 4> inline_;
  std::vector<Value> heap_;
};

SqlError arity_error(std::string_view name, std::size_t expected, std::size_t got) {
  return SqlError::invalid_value(fmt::format("{} requires {} argument(s), got {}", name, expected, got));
}

Result<void, SqlError> check_arity(std::string_view name, std::size_t got, std::size_t expected) {
  if (got != expected) return Err{arity_error(name, expected, got)};
  return {};
}

Result<void, SqlError> check_min_arity(std::string_view name, std::size_t got, std::size_t minimum) {
  if (got < minimum)
    return Err{SqlError::invalid_value(
        fmt::format("{} requires at least {} argument(s), got {}", name, minimum, got))};
  return {};
}

Result<void, SqlError> check_precision_argument(std::string_view name, std::span<const Value> args) {
  // Leaving the precision out is valid; what then applies is left to the function that receives
  // the arguments.
  if (args.empty()) return {};
  if (args.size() > 1)
    return Err{
        SqlError::invalid_value(fmt::format("{} requires zero or one argument, got {}", name, args.size()))};
  // NULL is not an INTEGER either, so a NULL precision is a type error here and does not make the
  // result NULL.
  if (!args[0].is(ValueTag::Integer))
    return Err{SqlError::type_mismatch("INTEGER precision", type_name(args[0]))};
  // The cast turns negatives into huge numbers, so one comparison enforces both bounds: -1 becomes
  // 18446744073709551615, which is over 6 and refused, while 0 and 6 pass.
  if (static_cast<std::uint64_t>(args[0].i64_unchecked()) > 6)
    return Err{SqlError::invalid_value(
        fmt::format("precision {} must be between 0 and 6", args[0].i64_unchecked()))};
  return {};
}

Result<void, SqlError> expect_tag(const Value& v, ValueTag tag, std::string_view expected) {
  if (!v.is(tag)) return Err{SqlError::type_mismatch(std::string(expected), type_name(v))};
  return {};
}

bool any_null(std::span<const Value> args) noexcept {
  for (const Value& v : args)
    if (v.is_null()) return true;
  return false;
}

// The collation of MIN, MAX, LEAST and GREATEST: the first argument expression
// that has one, explicit or declared.
OptCollation function_argument_collation(std::span<const Expr> args, const ColumnScope& scope) {
  for (const Expr& a : args)
    if (auto c = expr_collation_any(a, scope)) return effective_collation(c);
  return std::nullopt;
}

Result<std::uint8_t, SqlError> text_search_config(std::string_view name) {
  return sql::resolve_text_search_config(name);
}

ValueResult text_search_builder(F f, std::span<const Value> args, const CancelToken* cancel) {
  // Indexed by the distance of f from TO_TSVECTOR, so these names must stand in the same order as
  // the enumerators; the dispatcher passes only functions from that range.
  static constexpr std::string_view kLower[] = {"to_tsvector", "to_tsquery", "plainto_tsquery",
                                                "phraseto_tsquery", "websearch_to_tsquery"};
  const int which = static_cast<int>(f) - static_cast<int>(F::TO_TSVECTOR);
  if (args.size() != 1 && args.size() != 2)
    return Err{SqlError::invalid_value(fmt::format("{} requires 1 or 2 arguments", kLower[which]))};
  if (any_null(args)) return Value::null();
  // The one-argument form uses configuration 1 without looking up a name.
  std::uint8_t config = 1;
  const Value* text = &args[0];
  if (args.size() == 2) {
    VIDU_TRY(expect_tag(args[0], ValueTag::Text, "TEXT (config)"));
    text = &args[1];
  }
  VIDU_TRY(expect_tag(*text, ValueTag::Text, "TEXT"));
  // The name is resolved only after both arguments have passed their type checks, so a wrong type
  // is reported ahead of an unknown configuration.
  if (args.size() == 2) config = VIDU_TRY(text_search_config(args[0].bytes_unchecked()));
  const std::string_view t = text->bytes_unchecked();
  // Returns ahead of the per-thread entry below, which therefore holds queries only; document
  // vectors are built on each call.
  if (f == F::TO_TSVECTOR) return text_to_tsvector(config, t, cancel);
  // The query builders are pure: a query repeated on every row (a constant
  // argument) is built once per thread and handed out again; errors are
  // not kept.
  struct Built {
    // The entry owns a copy of the text because t is a view into the caller's arguments, which are
    // gone by the next call.
    F f;
    std::uint8_t config = 0;
    std::string text;
    std::optional<Value> query;
  };
  // An empty query marks the entry as unused, so the initial f and config can never match by
  // accident. There is a single entry: two queries alternating on each row replace one another and
  // are both rebuilt every time.
  thread_local Built last{F::TO_TSQUERY, 0, {}, std::nullopt};
  // Function, configuration and text must all match, since the same text gives different queries
  // under another builder or configuration.
  if (last.query && last.f == f && last.config == config && last.text == t) return *last.query;
  Value built = VIDU_TRY([&]() -> ValueResult {
    switch (f) {
      case F::TO_TSQUERY: return eval_to_tsquery(config, t, cancel);
      case F::PLAINTO_TSQUERY: return text_to_tsquery(config, t, cancel);
      case F::PHRASETO_TSQUERY: return eval_phraseto_tsquery(config, t, cancel);
      default: return eval_websearch_to_tsquery(config, t, cancel);
    }
  }());
  // Reached only when the build succeeded; a failed build returns above and leaves the previous
  // entry intact and usable.
  last.f = f;
  last.config = config;
  last.text.assign(t);
  last.query = built;
  return built;
}

JsonResultKind kind_of(F f, F json_form) noexcept {
  return f == json_form ? JsonResultKind::Json : JsonResultKind::Jsonb;
}

// The functions that build a document out of their arguments: the
// arguments' sizes together bound the document, checked before it is built.
Result<void, SqlError> check_arguments_size(std::string_view name, std::span<const Value> a) {
  // Within the limit this returns without lowering the name, so the common case does not pay for
  // the string. The sum exactly at the limit is accepted.
  std::uint64_t total = 0;
  for (const Value& v : a) total += sql::built_value_bytes(v);
  if (total <= sql::kMaxBuiltValueBytes) return {};
  return sql::check_built_size(sql::ascii_lower(name), total);
}

// The JSON and SQL/JSON path rows.
ValueResult json_function(F f, std::string_view name, std::span<const Value> a, const CancelToken* cancel) {
  const std::size_t n = a.size();
  // The size is checked ahead of the count and NULL rules, so a JSON_SET call with oversized
  // arguments gets the size error even when its first argument is NULL or it has too many
  // arguments.
  switch (f) {
    case F::JSON_OBJECT:
    case F::JSON_BUILD_ARRAY:
    case F::JSONB_BUILD_ARRAY:
    case F::JSON_BUILD_OBJECT:
    case F::JSONB_BUILD_OBJECT:
    case F::JSON_SET:
    case F::JSONB_SET:
    case F::JSON_INSERT:
    case F::JSONB_INSERT: VIDU_TRY(check_arguments_size(name, a)); break;
    default: break;
  }
  // Functions with count or NULL rules of their own return from this switch; the rest fall out of
  // it to the fixed-count checks below.
  switch (f) {
    case F::ROW_TO_JSON:
    case F::ROW_TO_JSONB:
      VIDU_TRY(check_arity(name, n, 1));
      return eval_to_json(a[0], kind_of(f, F::ROW_TO_JSON), cancel);
    case F::JSON_OBJECT: return eval_json_object(a, cancel);
    case F::JSON_BUILD_ARRAY:
    case F::JSONB_BUILD_ARRAY: return eval_jsonb_build_array(a, kind_of(f, F::JSON_BUILD_ARRAY), cancel);
    case F::JSON_BUILD_OBJECT:
    case F::JSONB_BUILD_OBJECT: return eval_jsonb_build_object(a, kind_of(f, F::JSON_BUILD_OBJECT), cancel);
    case F::JSON_EXTRACT_PATH:
    case F::JSONB_EXTRACT_PATH:
    case F::JSON_EXTRACT_PATH_TEXT:
    case F::JSONB_EXTRACT_PATH_TEXT: {
      if (n < 1) return Err{SqlError::invalid_value(fmt::format("{} requires at least 1 argument", name))};
      // Only a NULL document gives NULL here; NULLs among the path elements are passed on to the
      // evaluation.
      if (a[0].is_null()) return Value::null();
      const bool text = f == F::JSON_EXTRACT_PATH_TEXT || f == F::JSONB_EXTRACT_PATH_TEXT;
      const JsonResultKind kind =
          text ? JsonResultKind::Text
               : (f == F::JSON_EXTRACT_PATH ? JsonResultKind::Json : JsonResultKind::Jsonb);
      return eval_json_extract_path(a, kind, text, cancel);
    }
    case F::JSON_SET:
    case F::JSONB_SET:
    case F::JSON_INSERT:
    case F::JSONB_INSERT: {
      if (n != 3 && n != 4)
        return Err{SqlError::invalid_value(fmt::format("{} requires 3 or 4 arguments", name))};
      // As with path extraction, only a NULL document ends the call here; a NULL path or new value
      // is passed on.
      if (a[0].is_null()) return Value::null();
      const bool is_set = f == F::JSON_SET || f == F::JSONB_SET;
      // A fourth argument that is NULL or not a BOOLEAN counts as false and is not an error.
      const bool fourth = n == 4 && a[3].is(ValueTag::Boolean) && a[3].as_bool();
      // With three arguments the flag takes each function's default, true for the set forms and
      // false for the insert forms. With four the argument decides: JSONB_SET with a fourth
      // argument of false passes false, and JSONB_INSERT with true passes true.
      const bool flag = n == 3 ? is_set : fourth;
      const JsonResultKind kind =
          (f == F::JSON_SET || f == F::JSON_INSERT) ? JsonResultKind::Json : JsonResultKind::Jsonb;
      return is_set ? eval_jsonb_set(a[0], a[1], a[2], flag, kind, cancel)
                    : eval_jsonb_insert(a[0], a[1], a[2], flag, kind, cancel);
    }
    case F::JSONB_PATH_EXISTS:
    case F::JSONB_PATH_MATCH:
    case F::JSONB_PATH_QUERY_ARRAY:
    case F::JSONB_PATH_QUERY_FIRST:
    case F::JSONB_PATH_EXISTS_TZ:
    case F::JSONB_PATH_MATCH_TZ:
    case F::JSONB_PATH_QUERY_ARRAY_TZ:
    case F::JSONB_PATH_QUERY_FIRST_TZ:
    case F::JSONB_PATH_QUERY_TZ: {
      VIDU_TRY(check_min_arity(name, n, 2));
      if (a[0].is_null() || a[1].is_null()) return Value::null();
      // The lookup result is dereferenced unchecked, so a function added to these labels also
      // needs an entry in jsonb_path_function_of.
      return eval_jsonb_path_function(*jsonb_path_function_of(f), a, cancel);
    }
    default: break;
  }
  // The fixed-count rows.
  const bool two = f >= F::JSON_VALUE && f <= F::JSONB_HAS_ALL_KEYS;
  // The count comes from the enumerator order: everything from JSON_VALUE to JSONB_HAS_ALL_KEYS
  // takes two arguments, and what remains takes one. An enumerator inserted into that range
  // becomes a two-argument function.
  VIDU_TRY(check_arity(name, n, two ? 2 : 1));
  // The second argument is read only when two is set; otherwise the span holds a single value.
  if (a[0].is_null() || (two && a[1].is_null())) return Value::null();
  switch (f) {
    case F::TO_JSON: return eval_to_json(a[0], JsonResultKind::Json, cancel);
    case F::TO_JSONB: return eval_to_json(a[0], JsonResultKind::Jsonb, cancel);
    case F::JSON_VALID: return eval_json_valid(a[0], cancel);
    case F::JSON_TYPEOF:
    case F::JSONB_TYPEOF: return eval_json_typeof(a[0], cancel);
    case F::JSON_PRETTY:
    case F::JSONB_PRETTY: return eval_json_pretty(a[0], cancel);
    case F::JSON_ARRAY_LENGTH:
    case F::JSONB_ARRAY_LENGTH: return eval_jsonb_array_length(a[0], cancel);
    case F::JSON_OBJECT_LENGTH:
    case F::JSONB_OBJECT_LENGTH: return eval_jsonb_object_length(a[0], cancel);
    case F::JSON_STRIP_NULLS:
    case F::JSONB_STRIP_NULLS: return eval_json_strip_nulls(a[0], kind_of(f, F::JSON_STRIP_NULLS), cancel);
    case F::JSON_VALUE: return eval_json_value(a[0], a[1], cancel);
    case F::JSON_QUERY: return eval_json_query(a[0], a[1], cancel);
    case F::JSON_EXISTS: return eval_json_exists(a[0], a[1], cancel);
    case F::JSON_EXTRACT: return eval_json_extract(a[0], a[1], cancel);
    case F::JSON_HAS_KEY:
    case F::JSONB_HAS_KEY: return eval_json_has_key(a[0], a[1], cancel);
    case F::JSON_HAS_ANY_KEY:
    case F::JSONB_HAS_ANY_KEY: return eval_json_has_any_key(a[0], a[1], cancel);
    // Takes the has-all-keys pair, but also any function of the JSON range that lacks a label
    // above, so a new function needs its own case before this one.
    default: return eval_json_has_all_keys(a[0], a[1], cancel);
  }
}

// The dispatcher's part of the date/time rows: count, NULL rule, checks.
ValueResult datetime_function(F f, std::string_view name, std::span<const Value> a,
                              const CancelToken* cancel) {
  const std::size_t n = a.size();
  // The statement context is fetched only when this is called, after the checks of the function's
  // row have passed.
  auto hand_over = [&]() { return eval_datetime_function(f, a, StatementContext::current(), cancel); };
  switch (f) {
    case F::NOW:
    case F::CLOCK_TIMESTAMP:
    case F::STATEMENT_TIMESTAMP:
    case F::TRANSACTION_TIMESTAMP:
    case F::CURRENT_DATE: VIDU_TRY(check_arity(name, n, 0)); return hand_over();
    case F::CURRENT_TIMESTAMP:
    case F::CURRENT_TIME:
    case F::LOCALTIME:
    case F::LOCALTIMESTAMP: VIDU_TRY(check_precision_argument(name, a)); return hand_over();
    case F::MAKE_INTERVAL:
      // Any count from 0 to 7 is accepted, and NULLs are handed over, not answered here.
      if (n > 7) return Err{SqlError::invalid_value("MAKE_INTERVAL accepts at most 7 arguments")};
      return hand_over();
    case F::DATE:
    case F::TIME:
    case F::DATETIME:
      // A call without arguments is allowed, so the count is tested before a[0] is read. NULLs
      // after the first argument are left to the evaluation.
      if (n > 0 && a[0].is_null()) return Value::null();
      return hand_over();
    case F::EXTRACT:
    case F::DATE_PART:
    case F::DATEPART:
      VIDU_TRY(check_arity(name, n, 2));
      // The order of these checks shows in the results: a NULL field gives NULL whatever the
      // second argument is, but a field of the wrong type is refused even when the value is NULL,
      // so EXTRACT over (5, NULL) is a type mismatch.
      if (a[0].is_null()) return Value::null();
      VIDU_TRY(expect_tag(a[0], ValueTag::Text, "TEXT field name"));
      if (a[1].is_null()) return Value::null();
      return hand_over();
    case F::DATE_TRUNC:
      if (n != 2 && n != 3) return Err{SqlError::invalid_value("DATE_TRUNC requires 2 or 3 arguments")};
      // Only the unit is checked here; a NULL value or third argument reaches the evaluation.
      if (a[0].is_null()) return Value::null();
      VIDU_TRY(expect_tag(a[0], ValueTag::Text, "TEXT unit name"));
      return hand_over();
    case F::STRFTIME:
      if (n < 2) return Err{SqlError::invalid_value("STRFTIME requires format + value")};
      // NULL in the format or the value gives NULL before the format's type is checked, so (5,
      // NULL) is NULL here, unlike in EXTRACT. Further arguments are handed over unchecked.
      if (a[0].is_null() || a[1].is_null()) return Value::null();
      VIDU_TRY(expect_tag(a[0], ValueTag::Text, "TEXT format"));
      return hand_over();
    case F::AT_TIMEZONE:
      VIDU_TRY(check_arity(name, n, 2));
      // Either argument being NULL gives NULL before any type is looked at.
      if (any_null(a)) return Value::null();
      if (!a[0].is(ValueTag::Date) && !a[0].is(ValueTag::Timestamp))
        return Err{SqlError::type_mismatch("TIMESTAMP or DATE", type_name(a[0]))};
      VIDU_TRY(expect_tag(a[1], ValueTag::Text, "TEXT time zone"));
      return hand_over();
    case F::AGE:
      // One argument is accepted without further checks; any other count is measured against two,
      // so three arguments report that 2 are required.
      if (n != 1) VIDU_TRY(check_arity(name, n, 2));
      if (any_null(a)) return Value::null();
      return hand_over();
    case F::JUSTIFY_DAYS:
    case F::JUSTIFY_HOURS:
    case F::JUSTIFY_INTERVAL:
      VIDU_TRY(check_arity(name, n, 1));
      if (a[0].is_null()) return Value::null();
      VIDU_TRY(expect_tag(a[0], ValueTag::Interval, "INTERVAL"));
      return hand_over();
    case F::JULIANDAY:
    case F::UNIXEPOCH:
      if (n < 1) return Err{SqlError::invalid_value(fmt::format("{} requires at least 1 argument", name))};
      if (a[0].is_null()) return Value::null();
      return hand_over();
    case F::ISFINITE:
      VIDU_TRY(check_arity(name, n, 1));
      if (a[0].is_null()) return Value::null();
      return hand_over();
    default: {
      // DATE_BIN, TIMEDIFF, MAKE_DATE, MAKE_TIME, MAKE_TIMESTAMP: a fixed count, NULL if any.
      const std::size_t want = f == F::TIMEDIFF ? 2 : (f == F::MAKE_TIMESTAMP ? 6 : 3);
      // TIMEDIFF takes 2, MAKE_TIMESTAMP 6 and the others 3. A date/time function that has no
      // label above also lands here and is held to 3 arguments.
      VIDU_TRY(check_arity(name, n, want));
      if (any_null(a)) return Value::null();
      return hand_over();
    }
  }
}

}  // namespace

ValueResult eval_scalar_function(std::string_view name, std::span<const Expr> arg_exprs,
                                 const EvalContext& ctx) {
  ArgValues values(arg_exprs.size());
  Value* slots = values.data();
  // Arguments are evaluated left to right and in full before the name is looked up, so an error in
  // an argument is reported ahead of an unsupported function, and no function handled here can
  // skip evaluating one.
  for (std::size_t i = 0; i < arg_exprs.size(); ++i) slots[i] = VIDU_TRY(eval_expr(arg_exprs[i], ctx));
  const std::span<const Value> a = values.view();
  const std::size_t n = a.size();

  const std::optional<F> recognised = recognise_scalar_function(name);
  if (!recognised) {
    // This name is not in the function table; the call stands for a subquery's failure, which is
    // rebuilt from the argument values and returned as the error.
    if (name == kSubqueryErrorCall) return Err{subquery_error_of_call(a)};
    return Err{SqlError::unsupported(fmt::format("scalar function: {}", name))};
  }
  const F f = *recognised;
  switch (f) {
    case F::MIN:
    case F::MAX:
      VIDU_TRY(check_min_arity(name, n, 2));
      // Here one NULL decides the result. LEAST and GREATEST below have no such test and pass
      // their NULLs to the computation.
      if (any_null(a)) return Value::null();
      return eval_numeric_function(f, a, function_argument_collation(arg_exprs, *ctx.row.scope));
    case F::LEAST:
    case F::GREATEST:
      VIDU_TRY(check_min_arity(name, n, 1));
      return eval_numeric_function(f, a, function_argument_collation(arg_exprs, *ctx.row.scope));
    // These functions need only values, so they share the path used by callers that hold evaluated
    // arguments and no expressions.
    default: return call_scalar_function(f, name, a, ctx.row.cancel);
  }
}

// These four take their collation from the argument expressions, which values alone do not carry.
// A caller of call_scalar_function must test this first and send them through
// eval_scalar_function, because the dispatcher asserts that they never arrive.
bool reads_argument_expressions(ScalarFunction f) noexcept {
  return f == F::MIN || f == F::MAX || f == F::LEAST || f == F::GREATEST;
}

namespace {

// Declared ahead so that call_scalar_function can wrap it with the check on the result's size.
ValueResult dispatch_scalar_function(ScalarFunction f, std::string_view name, std::span<const Value> a,
                                     const CancelToken* cancel);

}  // namespace

ValueResult call_scalar_function(ScalarFunction f, std::string_view name, std::span<const Value> a,
                                 const CancelToken* cancel) {
  Value out = VIDU_TRY(dispatch_scalar_function(f, name, a, cancel));
  // The functions that can grow a value check its size before they build
  // it; this refuses whatever else came out over the limit.
  if (sql::built_value_bytes(out) > sql::kMaxBuiltValueBytes) [[unlikely]]
    VIDU_TRY(sql::check_built_value(sql::ascii_lower(name), out));
  return out;
}

namespace {

ValueResult dispatch_scalar_function(ScalarFunction f, std::string_view name, std::span<const Value> a,
                                     const CancelToken* cancel) {
  VIDU_ASSERT(!reads_argument_expressions(f), "a function that reads its argument expressions called on values");
  const std::size_t n = a.size();
  // Both range tests in this function, this one and the JSON one below, rely on the enumerators of
  // a family standing together, so a new function must be placed inside its family's range and
  // outside the others.
  if (f >= F::TO_TSVECTOR && f <= F::WEBSEARCH_TO_TSQUERY) return text_search_builder(f, a, cancel);
  // These receive all arguments as they are, with no count, NULL or type check made here.
  switch (f) {
    case F::STRIP: return eval_strip(a, cancel);
    case F::SETWEIGHT: return eval_setweight(a, cancel);
    case F::NUMNODE: return eval_numnode(a, cancel);
    case F::TS_LEXIZE: return eval_ts_lexize(a, cancel);
    case F::TS_HEADLINE: return eval_ts_headline(a, cancel);
    case F::TS_RANK: return eval_ts_rank(a, false, cancel);
    case F::TS_RANK_CD: return eval_ts_rank(a, true, cancel);
    default: break;
  }
  if (is_datetime_function(f)) return datetime_function(f, name, a, cancel);
  if (f >= F::TO_JSON && f <= F::JSONB_PATH_QUERY_TZ) return json_function(f, name, a, cancel);

  switch (f) {
    case F::ABS:
    case F::CEIL:
    case F::CEILING:
    case F::FLOOR:
    case F::SIGN:
    case F::SQRT:
      VIDU_TRY(check_arity(name, n, 1));
      if (a[0].is_null()) return Value::null();
      return eval_numeric_function(f, a, std::nullopt);
    case F::ROUND:
      if (n != 1 && n != 2) return Err{SqlError::invalid_value("ROUND requires 1 or 2 arguments")};
      // Only a NULL number gives NULL at this point; a NULL digit count is left to the
      // computation.
      if (a[0].is_null()) return Value::null();
      return eval_numeric_function(f, a, std::nullopt);
    // Each call draws the next number of the thread's sequence, so repeated calls with the same
    // (empty) arguments differ and the result must not be reused across rows.
    case F::RANDOM: VIDU_TRY(check_arity(name, n, 0)); return Value::integer(random_int64());
    case F::HEX:
    case F::UPPER:
    case F::LOWER:
    case F::LENGTH:
      VIDU_TRY(check_arity(name, n, 1));
      if (a[0].is_null()) return Value::null();
      return eval_string_function(f, a, cancel);
    case F::TRIM:
    case F::LTRIM:
    case F::RTRIM:
      if (n != 1 && n != 2)
        return Err{SqlError::invalid_value(fmt::format("{} requires 1 or 2 arguments", name))};
      // A NULL second argument is not answered here but passed on with the text.
      if (a[0].is_null()) return Value::null();
      return eval_string_function(f, a, cancel);
    case F::SUBSTR:
    case F::SUBSTRING:
      if (n != 2 && n != 3)
        return Err{SqlError::invalid_value(fmt::format("{} requires 2 or 3 arguments", name))};
      // Unlike the trim functions, a NULL in any position gives NULL.
      if (any_null(a)) return Value::null();
      return eval_string_function(f, a, cancel);
    case F::INSTR:
    case F::REPLACE:
      VIDU_TRY(check_arity(name, n, f == F::INSTR ? 2 : 3));
      if (any_null(a)) return Value::null();
      return eval_string_function(f, a, cancel);
    // Takes any number of arguments, none included, and passes NULLs on instead of returning NULL
    // for them.
    case F::CONCAT: return eval_string_function(f, a, cancel);
    // Has no NULL rule, so that a NULL argument reaches the function and can be described like any
    // other value.
    case F::TYPEOF: VIDU_TRY(check_arity(name, n, 1)); return eval_string_function(f, a, cancel);
    // Reached by a recognised function that no range test or label above has claimed, so adding an
    // enumerator also means adding its row in this dispatcher.
    default: VIDU_ASSERT(false, "scalar function without a dispatch row"); return Value::null();
  }
}

}  // namespace

}  // namespace viduvurar::eval
