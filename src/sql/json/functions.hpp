// The JSON scalar functions: construction (JSON_OBJECT, TO_JSON[B],
// ROW_TO_JSON[B], JSON[B]_BUILD_ARRAY, JSON[B]_BUILD_OBJECT), inspection
// (JSON_VALID, *_TYPEOF, *_ARRAY_LENGTH, *_OBJECT_LENGTH, *_PRETTY,
// JSON_EXTRACT, *_EXTRACT_PATH[_TEXT]) and modification (*_STRIP_NULLS,
// *_SET, *_INSERT).
//
// The evaluator's dispatcher has applied the argument-count and NULL rules;
// `type` is the result type its name chose (JSON or JSONB). Each operation
// reads the flag on entry and once more after its result is built, polls
// counted steps in between, and returns no partial result. `display` writes
// the text form of a value the JSON layer cannot render itself (date/time,
// text-search kinds; also a non-TEXT object key or path key); the evaluator
// passes the value renderer.
//
// Arguments are never changed: documents are decoded or parsed into the
// operation's own copy. Strip, set and insert walk with explicit stacks or
// loops, so documents deeper than the parser's limit are safe.
#pragma once

#include <span>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/text_path.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// TO_JSON / TO_JSONB / ROW_TO_JSON / ROW_TO_JSONB (NULL becomes JSON null).
Result<Value, SqlError> eval_to_json(const Value& v, DataType type, ValueDisplayFn display, InterruptContext* ctx);
// Always a JSON result.
Result<Value, SqlError> eval_json_object(std::span<const Value> args, InterruptContext* ctx);
Result<Value, SqlError> eval_jsonb_build_array(std::span<const Value> args, DataType type, ValueDisplayFn display,
                                               InterruptContext* ctx);
Result<Value, SqlError> eval_jsonb_build_object(std::span<const Value> args, DataType type, ValueDisplayFn display,
                                                InterruptContext* ctx);

Result<Value, SqlError> eval_json_valid(const Value& v, InterruptContext* ctx);
Result<Value, SqlError> eval_json_typeof(const Value& v, InterruptContext* ctx);
Result<Value, SqlError> eval_jsonb_array_length(const Value& v, InterruptContext* ctx);
Result<Value, SqlError> eval_jsonb_object_length(const Value& v, InterruptContext* ctx);
Result<Value, SqlError> eval_json_pretty(const Value& v, InterruptContext* ctx);
// JSON_EXTRACT: a TEXT textual path; the TEXT form of the value found.
Result<Value, SqlError> eval_json_extract(const Value& doc, const Value& path, InterruptContext* ctx);
// args[0] the document, then keys. `type` JSON or JSONB; with `text_mode` the
// TEXT form instead.
Result<Value, SqlError> eval_json_extract_path(std::span<const Value> args, DataType type, bool text_mode,
                                               ValueDisplayFn display, InterruptContext* ctx);
Result<Value, SqlError> eval_json_strip_nulls(const Value& v, DataType type, InterruptContext* ctx);
Result<Value, SqlError> eval_jsonb_set(const Value& doc, const Value& path, const Value& new_value,
                                       bool create_missing, DataType type, ValueDisplayFn display,
                                       InterruptContext* ctx);
Result<Value, SqlError> eval_jsonb_insert(const Value& doc, const Value& path, const Value& new_value,
                                          bool insert_after, DataType type, ValueDisplayFn display,
                                          InterruptContext* ctx);

// Drops every object member whose value is JSON null, at every depth (array
// elements that are null stay).
Result<void, SqlError> strip_json_nulls(JsonValue& doc, InterruptContext* ctx = nullptr);

// Sets (insert_mode off; flag = create_missing) or inserts (on; flag =
// insert_after) the value at the path; see the modification rules.
Result<void, SqlError> set_or_insert_at_path(JsonValue& doc, const TextPath& path, JsonValue new_value,
                                             bool insert_mode, bool flag);

}  // namespace viduvurar::sql
