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
// The SQL/JSON path language is not built yet: JSON_VALUE, JSON_QUERY,
// JSON_EXISTS, the jsonb_path family and the operators @?, @@ and their _tz
// forms (through eval_path_exists and eval_match_operator below) answer
// Unsupported naming the function or operator; none invents a result. The
// path implementation replaces those stand-ins (json_path_services.cpp).
#pragma once

#include <span>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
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
JsonResult eval_jsonb_path_function(JsonPathFunction f, std::span<const Value> args,
                                    const CancelToken* cancel);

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
