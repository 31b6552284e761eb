// The JSON operators on SQL values: access (-> ->> #> #>>), containment
// (@> <@), key existence (? ?| ?&), deletion at a path (#-), `||` with a JSON
// operand and `-` with a JSON left operand.
//
// Operands are non-NULL (the operator evaluator answers NULL first). Each
// operation runs under an optional InterruptContext and behaves the same
// without one, except for the polls and the interrupted error; the evaluator
// builds one context per call and adds the entry and final flag checks.
//
// Conventions: a document operand of another type is TypeMismatch "JSON or
// JSONB" (checked before the other operand is read); a step that finds
// nothing gives SQL NULL; the text forms give SQL NULL for a JSON null, a
// string's characters, and the compact text of anything else. `->`, `->>`,
// `@>`/`<@` between two JSONB values and `?` on JSONB read the stored bytes
// in place; `->` and `->>` on JSON text read the whole text without building
// a document and parse only the value found (scan.hpp); the others parse or
// decode whole documents. Changed documents
// are the operation's own copies: operand values are never modified.
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// `->` (text_mode false) and `->>` (true): one step by a TEXT key or an
// INTEGER position; any other key type gives NULL.
Result<Value, SqlError> json_get_step(const Value& doc, const Value& key, bool text_mode, InterruptContext* ctx);

// `#>` and `#>>`: a path read by `read_path_argument`.
Result<Value, SqlError> json_get_path(const Value& doc, const Value& path, bool text_mode, InterruptContext* ctx);

// `@>` of (container, contained); `<@` passes its operands exchanged and sets
// `contained_first` so that the operator's left operand is read first.
Result<Value, SqlError> json_contains_values(const Value& container, const Value& contained, bool contained_first,
                                             InterruptContext* ctx);

// `?`, `?|`, `?&` and the six JSON_HAS_*KEY functions.
Result<Value, SqlError> eval_json_has_key(const Value& doc, const Value& key, InterruptContext* ctx);
Result<Value, SqlError> eval_json_has_any_key(const Value& doc, const Value& keys, InterruptContext* ctx);
Result<Value, SqlError> eval_json_has_all_keys(const Value& doc, const Value& keys, InterruptContext* ctx);

// `#-`: the document without the value the path addresses (unchanged when the
// path addresses nothing).
Result<Value, SqlError> json_delete_path(const Value& doc, const Value& path, InterruptContext* ctx);

// `||` with a JSON or JSONB operand: JSONB when either operand is JSONB.
Result<Value, SqlError> json_concat(const Value& left, const Value& right, InterruptContext* ctx);

// `-` with a JSON or JSONB left operand: removes an object member (TEXT), an
// array element (INTEGER position) or every array string equal to a TEXT.
Result<Value, SqlError> json_remove(const Value& left, const Value& right, InterruptContext* ctx);

// The TEXT form of a value found in a document: SQL NULL for a JSON null, a
// string's characters, the compact text of anything else.
Result<Value, SqlError> json_value_as_text(const JsonValue& v, InterruptContext* ctx);

// The TEXT form of one JSONB item (its full encoding), read in place.
Result<Value, SqlError> jsonb_item_as_text(std::string_view item, InterruptContext* ctx);

}  // namespace viduvurar::sql
