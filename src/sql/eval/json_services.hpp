// The JSON and SQL/JSON path operations the evaluator hands work to: the
// JSON scalar functions, the JSON operators and the JSON side of `||`.
//
// Each receives the evaluated arguments the dispatcher examined (or the
// whole argument sequence where noted) and the statement's cancel token, and
// returns its value or error unchanged to the caller. The JSON operations are
// the JSON layer's (sql/json), called with one InterruptContext per call; a
// token already tripped on entry, or tripped by the time an operator's result
// is built, gives the interrupted error.
//
// JSON_VALUE, JSON_QUERY, JSON_EXISTS, the jsonb_path family and the
// operators @?, @@ and their _tz forms (through eval_path_exists and
// eval_match_operator below) evaluate the SQL/JSON path language
// (json_path_services.cpp).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/interrupt.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/json/document.hpp"
#include "sql/json/path_datetime.hpp"
#include "sql/json/path_tree.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

// The result kind of a JSON function whose result type depends on its name.
enum class JsonResultKind : std::uint8_t { Json, Jsonb, Text };

using JsonResult = Result<sql::Value, sql::SqlError>;
using sql::Value;

JsonResult eval_to_json(const Value& v, JsonResultKind kind, const CancelToken* cancel);
JsonResult eval_json_valid(const Value& v, const CancelToken* cancel);
JsonResult eval_json_typeof(const Value& v, const CancelToken* cancel);
JsonResult eval_json_pretty(const Value& v, const CancelToken* cancel);
JsonResult eval_jsonb_array_length(const Value& v, const CancelToken* cancel);
JsonResult eval_jsonb_object_length(const Value& v, const CancelToken* cancel);
JsonResult eval_json_strip_nulls(const Value& v, JsonResultKind kind, const CancelToken* cancel);
JsonResult eval_json_value(const Value& target, const Value& path, const CancelToken* cancel);
JsonResult eval_json_query(const Value& target, const Value& path, const CancelToken* cancel);
JsonResult eval_json_exists(const Value& target, const Value& path, const CancelToken* cancel);
JsonResult eval_json_extract(const Value& target, const Value& path, const CancelToken* cancel);
JsonResult eval_json_has_key(const Value& target, const Value& key, const CancelToken* cancel);
JsonResult eval_json_has_any_key(const Value& target, const Value& keys, const CancelToken* cancel);
JsonResult eval_json_has_all_keys(const Value& target, const Value& keys, const CancelToken* cancel);
JsonResult eval_json_extract_path(std::span<const Value> args, JsonResultKind kind, bool text_mode,
                                  const CancelToken* cancel);
JsonResult eval_jsonb_set(const Value& target, const Value& path, const Value& new_value, bool create_missing,
                         JsonResultKind kind, const CancelToken* cancel);
JsonResult eval_jsonb_insert(const Value& target, const Value& path, const Value& new_value, bool insert_after,
                            JsonResultKind kind, const CancelToken* cancel);
JsonResult eval_json_object(std::span<const Value> args, const CancelToken* cancel);
JsonResult eval_jsonb_build_array(std::span<const Value> args, JsonResultKind kind,
                                  const CancelToken* cancel);
JsonResult eval_jsonb_build_object(std::span<const Value> args, JsonResultKind kind,
                                   const CancelToken* cancel);

// The SQL/JSON path functions; `name` is the lower-case function name used in
// their messages ("jsonb_path_match"); the _tz forms read the SQL/JSON path
// zone of the statement context.
enum class JsonPathFunction : std::uint8_t {
  Exists,
  Match,
  QueryArray,
  QueryFirst,
  ExistsTz,
  MatchTz,
  QueryArrayTz,
  QueryFirstTz
};
// The function of an upper-case SQL name of the jsonb_path family
// (JSONB_PATH_QUERY_TZ is JSONB_PATH_QUERY_FIRST_TZ), or none.
std::optional<JsonPathFunction> jsonb_path_function_named(std::string_view upper_name) noexcept;
std::optional<JsonPathFunction> jsonb_path_function_of(ScalarFunction f) noexcept;
JsonResult eval_jsonb_path_function(JsonPathFunction f, std::span<const Value> args,
                                    const CancelToken* cancel);

// A two-argument jsonb_path call whose path is a constant text, for a scan
// that calls it once per row: the path is compiled once, with what reading
// a target in place needs, instead of at every call. `prepare` reads the
// zone and date of the statement's SQL/JSON path slot as a compile does, so
// it must run inside the statement whose rows it is called on (a scan
// prepares it per execution); each call then gives exactly the value or
// error of eval_jsonb_path_function over the same two arguments (a JSONB
// target and that text) in that statement. Read-only after `prepare`: one
// prepared call may serve several threads at once.
class JsonbPathCall {
 public:
  // None when the text is no valid path: the general call then raises the
  // syntax error for each row it is called on, as it always did.
  static std::optional<JsonbPathCall> prepare(JsonPathFunction f, std::string_view path);
  // The call over a JSONB target's bytes.
  JsonResult call(std::string_view jsonb, const CancelToken* cancel) const;
  JsonPathFunction function() const noexcept { return f_; }

  // How the path reads a JSONB target in place: whether it may at all, and
  // the root members it can observe (`members`: their count in `keys`;
  // none: the whole document is checked).
  struct Reading {
    bool in_place = false;
    std::optional<std::size_t> members;
    std::array<std::string_view, 8> keys{};
  };

 private:
  JsonbPathCall(JsonPathFunction f, sql::ParsedPath path);
  JsonPathFunction f_;
  sql::ParsedPath path_;
  Reading reading_;  // views into `path_`'s nodes, which the shared arena keeps in place
  sql::TimeZone zone_;
  sql::PathDate date_;
};

// The JSON operators JsonGet .. JsonPathMatchTz.
JsonResult eval_json_binary_op(const Value& left, sql::BinOp op, const Value& right,
                               const CancelToken* cancel);
// `||` when either operand is JSON or JSONB.
JsonResult eval_json_operator(const Value& left, const Value& right, const CancelToken* cancel);
// `-` with a JSON or JSONB left operand.
JsonResult json_minus(const Value& left, const Value& right, const CancelToken* cancel);

// `@?`: whether the SQL/JSON path (a TEXT or JSON value) yields an item over
// the JSON or JSONB document (no variables, errors not silenced).
Result<bool, sql::SqlError> eval_path_exists(const Value& target, const Value& path, sql::InterruptContext* ctx);
// `@@`: the SQL/JSON path match, or the text-search match, by the operand types.
JsonResult eval_match_operator(const Value& left, const Value& right, const CancelToken* cancel);
// `@@` of a JSON or JSONB document and path text (neither NULL): TRUE when
// some item of the path is JSON true.
JsonResult eval_json_path_match(const Value& left, const Value& right, const CancelToken* cancel);

}  // namespace viduvurar::eval
