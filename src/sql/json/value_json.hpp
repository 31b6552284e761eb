// Conversions between SQL values and JSON documents: reading a JSON or JSONB
// argument, turning any SQL value into a document, turning a document into a
// JSON (compact text) or JSONB result, and one lookup step by an SQL key.
//
// Operations taking an InterruptContext poll through it (a counted poll per
// converted value, chunked copies of long texts); their plain twins never
// poll and give the same results.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// The display text of a value (TSVECTOR, TSQUERY and the date/time kinds).
// The text renderings live above this layer; callers pass theirs in.
using ValueDisplayFn = std::string (*)(const Value&);

// The document of a JSON or JSONB value. JSONB bytes after the item fail with
// "trailing bytes in JSONB"; any other type is TypeMismatch "JSON or JSONB".
Result<JsonValue, SqlError> value_as_json(const Value& v, InterruptContext* ctx = nullptr);

// The document of any SQL value: NULL null; INTEGER its decimal text; REAL in
// the float text form ("non-finite number" for inf/NaN); TEXT a string; BLOB
// a string of lower-case hex digits; BOOLEAN; JSON/JSONB their documents;
// ARRAY element by element; VECTOR numbers (null for a non-finite element);
// the other kinds the string `display` writes (Unsupported without one).
Result<JsonValue, SqlError> value_to_json(const Value& v, InterruptContext* ctx = nullptr,
                                          ValueDisplayFn display = nullptr);

// A JSON (compact text) or JSONB value of the document; any other target is
// "cannot serialize JSON to {}".
Result<Value, SqlError> json_to_sql_value(JsonValue doc, DataType type, InterruptContext* ctx);
Result<Value, SqlError> json_into_value(JsonValue doc, DataType type);
// JSON when the type is JSON, JSONB for any other type (operator results).
Result<Value, SqlError> json_operator_result(JsonValue doc, DataType type, InterruptContext* ctx);

// The member (TEXT key) or element (INTEGER key, negative from the end) that
// the key selects, borrowed from `doc`; none for any other pairing.
Result<const JsonValue*, SqlError> json_step_by_value(const JsonValue& doc, const Value& key,
                                                      InterruptContext* ctx = nullptr);

inline Value make_text_value(std::string_view text) { return Value::text(text); }
inline Value make_json_value(std::string_view text) { return Value::json(text); }

}  // namespace viduvurar::sql
