// The SQL face of the SQL/JSON path language: the jsonb_path functions,
// JSON_EXISTS / JSON_VALUE / JSON_QUERY and the `@?` / `@@` operators. Each
// call compiles its path text afresh (a scan's JsonbPathCall parses a
// constant path once and then runs the same steps per row), evaluates it
// over the document and turns the items into SQL values. Evaluation errors become InvalidValue
// "JSON path eval: ..." unless the call's silent flag swallows them; syntax
// errors are "invalid JSON path: at position N, ...".
#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "sql/eval/datetime_functions.hpp"
#include "sql/eval/json_services.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_footprint.hpp"
#include "sql/json/path_parser.hpp"
#include "sql/json/render.hpp"
#include "sql/json/text_path.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::eval {

namespace {

using sql::DataType;
using sql::InterruptContext;
using sql::JsonKind;
using sql::JsonValue;
using sql::SqlError;
using sql::ValueTag;

// The zone and current date of the statement's SQL/JSON path slot, read
// once per compiled path; outside a statement UTC and today's UTC date from
// the system clock.
struct PathZone {
  sql::TimeZone zone;
  sql::PathDate date;
};

PathZone statement_path_zone() {
  PathZone z{sql::TimeZone::utc(), {}};
  const auto& slot = StatementContext::current().json_path_zone();
  CivilDay day;
  if (slot) {
    z.zone = to_datetime_zone(slot->zone);
    day = slot->date;
  } else {
    day = current_date_in_zone(TimeZone::utc(), system_time_micros());
  }
  z.date = sql::PathDate{day.year, day.month, day.day};
  return z;
}

Result<sql::ParsedPath, SqlError> parse_path(std::string_view text) {
  auto p = sql::parse_json_path(text);
  if (!p) return Err{SqlError::invalid_value(fmt::format("invalid JSON path: {}", sql::format_path_parse_error(p.error())))};
  return std::move(p.value());
}

// A parsed path with the zone and date of the statement it runs in.
struct CompiledJsonPath {
  sql::ParsedPath path;
  PathZone zone;
};

Result<CompiledJsonPath, SqlError> compile_json_path(std::string_view text) {
  sql::ParsedPath path = VIDU_TRY(parse_path(text));
  return CompiledJsonPath{std::move(path), statement_path_zone()};
}

SqlError eval_error(const sql::JsonPathError& e) {
  if (e.kind == sql::JsonPathErrorKind::Unsupported) return SqlError::unsupported(e.message);
  if (e.kind == sql::JsonPathErrorKind::Interrupted) return SqlError::interrupted();
  return SqlError::invalid_value(fmt::format("JSON path eval: {}", e.message));
}

// The document argument. JSON text is parsed at once; JSONB keeps its bytes
// (header checked) and, once the path is compiled, is read in place when
// both allow it (path_jsonb.hpp), else decoded: only the root members the
// path reads when that is all it can observe (path_footprint).
struct PathTarget {
  std::optional<JsonValue> doc;
  std::string_view jsonb;
};

Result<PathTarget, SqlError> read_target(const Value& v, InterruptContext* c) {
  if (v.tag() == ValueTag::Jsonb) {
    VIDU_TRY(sql::jsonb_read_header(v.as_bytes()));
    return PathTarget{std::nullopt, v.as_bytes()};
  }
  return PathTarget{VIDU_TRY(sql::value_as_json(v, c)), {}};
}

// What an evaluation gives a call: its items, and whether there is any
// (an existence-only evaluation sets only `any` and copies no item).
struct PathOutcome {
  std::vector<JsonValue> items;
  bool any = false;
  // The first item's JSONB bytes, borrowed from the target, when a caller
  // returning it as JSONB asked and they are exactly its encoding (`items`
  // is then empty).
  std::string_view first_jsonb;
};

// The evaluation's result as a call sees it: the outcome, or an error
// swallowed by the silent flag (`silenced` set, no items). An interruption
// is never silenced.
template <class T>
Result<PathOutcome, SqlError> call_result(Result<T, sql::JsonPathError> r, bool silent, bool* silenced) {
  if (!r) {
    if (silent && sql::json_path_error_silenceable(r.error())) {
      *silenced = true;
      return PathOutcome{};
    }
    return Err{eval_error(r.error())};
  }
  if constexpr (std::is_same_v<T, bool>) {
    return PathOutcome{{}, r.value(), {}};
  } else if constexpr (std::is_same_v<T, sql::PathFirstJsonb>) {
    PathOutcome out;
    out.first_jsonb = r.value().jsonb;
    if (r.value().value) out.items.push_back(std::move(*r.value().value));
    out.any = !out.first_jsonb.empty() || !out.items.empty();
    return out;
  } else {
    const bool any = !r.value().empty();
    return PathOutcome{std::move(r.value()), any, {}};
  }
}

sql::PathRunOptions run_options(const PathZone& zone, const JsonValue* vars, bool first, bool tz,
                                InterruptContext* interrupt) {
  sql::PathRunOptions opts;
  opts.vars = vars;
  opts.first_item = first;
  opts.tz = tz;
  opts.zone = zone.zone;
  opts.current_date = zone.date;
  opts.interrupt = interrupt;
  return opts;
}

// The items of the path over a document; `silenced` tells an error swallowed
// by the silent flag (the items are then empty). `interrupt` (nullable) is
// polled during the evaluation.
Result<PathOutcome, SqlError> run_compiled(const sql::ParsedPath& path, const sql::PathRunOptions& opts,
                                           const JsonValue& doc, bool silent, bool existence_only,
                                           bool* silenced) {
  if (existence_only) return call_result(sql::json_path_has_items(path, doc, opts), silent, silenced);
  return call_result(sql::run_json_path(path, doc, opts), silent, silenced);
}

using PathReading = JsonbPathCall::Reading;

// Whether and how far the path reads JSONB in place: only as far as it can
// observe the bytes (the members its footprint names), since the decoding
// route below decodes no more than that either.
PathReading path_reading(const sql::ParsedPath& path, bool existence_only) {
  PathReading r;
  r.in_place = sql::path_readable_in_place(path);
  if (r.in_place) r.members = sql::path_root_member_views(path, existence_only, r.keys);
  return r;
}

bool readable_in_place(const PathReading& r, std::string_view jsonb) {
  if (r.members) return sql::jsonb_members_readable_in_place(jsonb, std::span(r.keys.data(), *r.members));
  return sql::jsonb_readable_in_place(jsonb);
}

// What a call asks of an evaluation.
struct PathCallFlags {
  bool silent = false;
  bool first = false;           // the first-item flag
  bool tz = false;              // the _tz forms
  bool existence_only = false;  // only whether an item exists
  bool first_as_jsonb = false;  // the first item returned as JSONB (see PathOutcome)
};

// The evaluation of a parsed path over a target. `reading`: how the path
// reads JSONB in place, when the caller worked it out already.
Result<PathOutcome, SqlError> eval_parsed(const PathTarget& target, const sql::ParsedPath& path,
                                          const PathZone& zone, const PathReading* reading,
                                          const JsonValue* vars, PathCallFlags flags,
                                          InterruptContext* interrupt, bool* silenced) {
  const sql::PathRunOptions opts = run_options(zone, vars, flags.first, flags.tz, interrupt);
  if (target.doc) return run_compiled(path, opts, *target.doc, flags.silent, flags.existence_only, silenced);
  PathReading computed;
  if (!reading) {
    computed = path_reading(path, flags.existence_only);
    reading = &computed;
  }
  if (reading->in_place && readable_in_place(*reading, target.jsonb)) {
    if (flags.existence_only)
      return call_result(sql::json_path_has_items_in_place(path, target.jsonb, opts), flags.silent, silenced);
    if (flags.first_as_jsonb)
      return call_result(sql::first_json_path_item_in_place(path, target.jsonb, opts), flags.silent, silenced);
    return call_result(sql::run_json_path_in_place(path, target.jsonb, opts), flags.silent, silenced);
  }
  std::optional<JsonValue> doc;
  if (auto keys = sql::path_root_members(path, flags.existence_only))
    doc = VIDU_TRY(sql::decode_jsonb_members(target.jsonb, *keys, interrupt));
  if (!doc) doc = VIDU_TRY(sql::decode_jsonb(target.jsonb, interrupt));
  return run_compiled(path, opts, *doc, flags.silent, flags.existence_only, silenced);
}

// The path texts this thread parsed last. A statement calls the same
// constant path on every row, and parsing a text again gives the same tree
// (parsing reads nothing but the text), so a text seen again reuses its
// parsed path and how that path reads JSONB in place, for either kind of
// call. Only successful parses are kept (a text that fails is parsed again,
// with the same error); the zone and date are still read at every call.
// Texts longer than kMaxText are parsed at every call.
class RecentPaths {
 public:
  static constexpr std::size_t kMaxText = 1024;
  struct Entry {
    std::string text;
    sql::ParsedPath path;
    PathReading reading[2];  // [existence_only]
  };

  const Entry* find(std::string_view text) const noexcept {
    for (const Entry& e : entries_)
      if (e.path.nodes && e.text == text) return &e;
    return nullptr;
  }
  // The entry stays valid until the next `add` on this thread.
  const Entry& add(std::string_view text, sql::ParsedPath path) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.text.assign(text);
    e.path = std::move(path);
    e.reading[0] = path_reading(e.path, false);
    e.reading[1] = path_reading(e.path, true);
    return e;
  }

 private:
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

// The path text compiled for this call (or found parsed before on this
// thread), then evaluated.
Result<PathOutcome, SqlError> eval_path(const PathTarget& target, std::string_view path, const JsonValue* vars,
                                        PathCallFlags flags, InterruptContext* interrupt,
                                        bool* silenced = nullptr) {
  bool unused = false;
  if (!silenced) silenced = &unused;
  if (path.size() > RecentPaths::kMaxText) {
    const CompiledJsonPath compiled = VIDU_TRY(compile_json_path(path));
    return eval_parsed(target, compiled.path, compiled.zone, nullptr, vars, flags, interrupt, silenced);
  }
  thread_local RecentPaths recent;
  const RecentPaths::Entry* entry = recent.find(path);
  if (!entry) entry = &recent.add(path, VIDU_TRY(parse_path(path)));
  // Copies: the parsed path keeps its nodes (and so the reading's key views)
  // alive whatever the cache does meanwhile.
  const sql::ParsedPath parsed = entry->path;
  const PathReading reading = entry->reading[flags.existence_only ? 1 : 0];
  return eval_parsed(target, parsed, statement_path_zone(), &reading, vars, flags, interrupt, silenced);
}

// The path argument's text, borrowed from the argument (which outlives the
// call); any other type fails as `path_argument_text` says.
Result<std::string_view, SqlError> path_text(const Value& v, InterruptContext* c) {
  if (v.tag() == ValueTag::Text || v.tag() == ValueTag::Json) return v.as_text();
  return Err{sql::path_argument_text(v, c).error()};
}

Result<Value, SqlError> to_jsonb(JsonValue doc, InterruptContext* ctx) {
  return sql::json_to_sql_value(std::move(doc), DataType::of(ValueTag::Jsonb), ctx);
}

// The items of a plain call (no variables, errors raised, no time zone),
// polling before the conversions, before and after the evaluation.
Result<PathOutcome, SqlError> plain_path_items(const Value& target, const Value& path,
                                                          const CancelToken* cancel, bool first,
                                                          bool existence_only = false) {
  InterruptContext ctx{cancel, 0};
  InterruptContext* c = cancel ? &ctx : nullptr;
  VIDU_TRY(ctx.poll());
  const PathTarget doc = VIDU_TRY(read_target(target, c));
  const std::string_view text = VIDU_TRY(path_text(path, c));
  VIDU_TRY(ctx.poll());
  PathCallFlags flags;
  flags.first = first;
  flags.existence_only = existence_only;
  PathOutcome out = VIDU_TRY(eval_path(doc, text, nullptr, flags, c));
  VIDU_TRY(ctx.poll());
  return out;
}

constexpr std::string_view kPathFunctionNames[] = {"jsonb_path_exists",         "jsonb_path_match",
                                       "jsonb_path_query_array",    "jsonb_path_query_first",
                                       "jsonb_path_exists_tz",      "jsonb_path_match_tz",
                                       "jsonb_path_query_array_tz", "jsonb_path_query_first_tz"};

// What the function asks of an evaluation (`silent` from its fourth argument).
PathCallFlags function_flags(JsonPathFunction f, bool silent) {
  PathCallFlags flags;
  flags.silent = silent;
  flags.tz = f >= JsonPathFunction::ExistsTz;
  flags.existence_only = f == JsonPathFunction::Exists || f == JsonPathFunction::ExistsTz;
  flags.first_as_jsonb = f == JsonPathFunction::QueryFirst || f == JsonPathFunction::QueryFirstTz;
  flags.first = flags.existence_only || flags.first_as_jsonb;
  return flags;
}

// The function's value from its evaluation's outcome.
JsonResult function_value(JsonPathFunction f, PathOutcome& out, bool silenced, bool silent, InterruptContext* c) {
  const std::string_view name = kPathFunctionNames[static_cast<int>(f)];
  std::vector<JsonValue>& items = out.items;
  switch (f) {
    case JsonPathFunction::Exists:
    case JsonPathFunction::ExistsTz:
      if (silenced) return Value::null();
      return Value::boolean(out.any);
    case JsonPathFunction::Match:
    case JsonPathFunction::MatchTz: {
      if (silenced) return Value::null();
      if (items.size() != 1) {
        if (silent) return Value::null();
        return Err{SqlError::invalid_value(fmt::format("{}: expected exactly one boolean result", name))};
      }
      if (items[0].kind() != JsonKind::Boolean) {
        if (silent) return Value::null();
        return Err{SqlError::invalid_value(fmt::format("{}: result is not a boolean", name))};
      }
      return Value::boolean(items[0].as_bool());
    }
    case JsonPathFunction::QueryFirst:
    case JsonPathFunction::QueryFirstTz:
      if (!out.first_jsonb.empty()) return Value::jsonb(out.first_jsonb);
      if (items.empty()) return Value::null();
      return to_jsonb(std::move(items[0]), c);
    case JsonPathFunction::QueryArray:
    case JsonPathFunction::QueryArrayTz: {
      JsonValue arr = JsonValue::array();
      for (JsonValue& x : items) arr.push(std::move(x));
      return to_jsonb(std::move(arr), c);
    }
  }
  return Value::null();
}

}  // namespace

JsonResult eval_jsonb_path_function(JsonPathFunction f, std::span<const Value> args, const CancelToken* cancel) {
  InterruptContext ctx{cancel, 0};
  InterruptContext* c = cancel ? &ctx : nullptr;
  VIDU_TRY(ctx.poll());
  const std::string_view name = kPathFunctionNames[static_cast<int>(f)];
  if (args.size() > 4) return Err{SqlError::invalid_value(fmt::format("{}: expected 2..=4 arguments", name))};
  const PathTarget doc = VIDU_TRY(read_target(args[0], c));
  const std::string_view path = VIDU_TRY(path_text(args[1], c));
  std::optional<JsonValue> vars;
  if (args.size() >= 3 && !args[2].is_null()) {
    vars = VIDU_TRY(sql::value_as_json(args[2], c));
    if (vars->kind() != JsonKind::Object)
      return Err{SqlError::invalid_value("jsonpath vars argument must be a JSONB object")};
  }
  bool silent = false;
  if (args.size() == 4 && !args[3].is_null()) {
    if (args[3].tag() != ValueTag::Boolean)
      return Err{SqlError::type_mismatch("BOOLEAN", sql::fmt_data_type(DataType::of(args[3].tag())))};
    silent = args[3].as_bool();
  }
  VIDU_TRY(ctx.poll());
  bool silenced = false;
  PathOutcome out = VIDU_TRY(eval_path(doc, path, vars ? &*vars : nullptr, function_flags(f, silent), c, &silenced));
  VIDU_TRY(ctx.poll());
  return function_value(f, out, silenced, silent, c);
}

std::optional<JsonPathFunction> jsonb_path_function_of(ScalarFunction f) noexcept {
  using F = ScalarFunction;
  if (f < F::JSONB_PATH_EXISTS || f > F::JSONB_PATH_QUERY_TZ) return std::nullopt;
  if (f == F::JSONB_PATH_QUERY_TZ) return JsonPathFunction::QueryFirstTz;
  return static_cast<JsonPathFunction>(static_cast<int>(f) - static_cast<int>(F::JSONB_PATH_EXISTS));
}

std::optional<JsonPathFunction> jsonb_path_function_named(std::string_view upper_name) noexcept {
  const std::optional<ScalarFunction> f = recognise_scalar_function(upper_name);
  if (!f) return std::nullopt;
  return jsonb_path_function_of(*f);
}

JsonbPathCall::JsonbPathCall(JsonPathFunction f, sql::ParsedPath path)
    : f_(f), path_(std::move(path)), reading_(path_reading(path_, function_flags(f, false).existence_only)) {
  PathZone z = statement_path_zone();
  zone_ = std::move(z.zone);
  date_ = z.date;
}

std::optional<JsonbPathCall> JsonbPathCall::prepare(JsonPathFunction f, std::string_view path) {
  auto parsed = parse_path(path);
  if (!parsed) return std::nullopt;
  return JsonbPathCall(f, std::move(parsed.value()));
}

// The steps of eval_jsonb_path_function for a JSONB target, the path text
// and no further argument, with the parse done once before.
JsonResult JsonbPathCall::call(std::string_view jsonb, const CancelToken* cancel) const {
  InterruptContext ctx{cancel, 0};
  InterruptContext* c = cancel ? &ctx : nullptr;
  VIDU_TRY(ctx.poll());
  VIDU_TRY(sql::jsonb_read_header(jsonb));
  VIDU_TRY(ctx.poll());
  bool silenced = false;
  const PathZone zone{zone_, date_};
  PathOutcome out = VIDU_TRY(eval_parsed(PathTarget{std::nullopt, jsonb}, path_, zone, &reading_, nullptr,
                                         function_flags(f_, false), c, &silenced));
  VIDU_TRY(ctx.poll());
  return function_value(f_, out, silenced, false, c);
}

JsonResult eval_json_exists(const Value& target, const Value& path, const CancelToken* cancel) {
  return Value::boolean(VIDU_TRY(plain_path_items(target, path, cancel, true, true)).any);
}

JsonResult eval_json_value(const Value& target, const Value& path, const CancelToken* cancel) {
  std::vector<JsonValue> items = VIDU_TRY(plain_path_items(target, path, cancel, true)).items;
  if (items.empty() || items[0].is_null()) return Value::null();
  const JsonValue& v = items[0];
  if (v.kind() == JsonKind::String) return Value::text(v.text());
  std::string out;
  sql::write_json_value(v, out);
  return Value::text(out);
}

JsonResult eval_json_query(const Value& target, const Value& path, const CancelToken* cancel) {
  std::vector<JsonValue> items = VIDU_TRY(plain_path_items(target, path, cancel, false)).items;
  InterruptContext ctx{cancel, 0};
  InterruptContext* c = cancel ? &ctx : nullptr;
  if (items.empty()) return Value::null();
  if (items.size() == 1) return to_jsonb(std::move(items[0]), c);
  JsonValue arr = JsonValue::array();
  for (JsonValue& x : items) arr.push(std::move(x));
  return to_jsonb(std::move(arr), c);
}

Result<bool, sql::SqlError> eval_path_exists(const Value& target, const Value& path, sql::InterruptContext* interrupt) {
  const PathTarget doc = VIDU_TRY(read_target(target, interrupt));
  const std::string_view text = VIDU_TRY(path_text(path, interrupt));
  PathCallFlags flags;
  flags.first = true;
  flags.existence_only = true;
  return VIDU_TRY(eval_path(doc, text, nullptr, flags, interrupt)).any;
}

JsonResult eval_json_path_match(const Value& left, const Value& right, const CancelToken* cancel) {
  const std::vector<JsonValue> items = VIDU_TRY(plain_path_items(left, right, cancel, false)).items;
  for (const JsonValue& x : items)
    if (x.kind() == JsonKind::Boolean && x.as_bool()) return Value::boolean(true);
  return Value::boolean(false);
}

}  // namespace viduvurar::eval
