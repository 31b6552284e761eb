// The JSON services that the value layer calls: validating JSON text,
// converting it to the binary JSONB form, and writing a JSONB payload back as
// compact JSON text. Built on the parser (parse.hpp), the JSONB codec
// (jsonb.hpp) and the renderer (render.hpp).
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// These read without building a document (scan.hpp) and take the tree route
// (parse, encode / decode, render) only where that alone gives the exact
// result or error; the `_tree` forms are that route, kept for comparison.

// Succeeds when the text is one JSON value; otherwise InvalidValue "invalid JSON: {}".
// With a context the parse polls its token per 8,192-byte chunk. A JSON value
// made from the text keeps it unchanged.
Result<void, SqlError> validate_json_text(std::string_view text, InterruptContext* ctx = nullptr);

// The JSONB value of a JSON text; "invalid JSON: {}" for text that does not
// parse, "unsupported Unicode escape sequence \u0000" for a string or key
// holding U+0000, "unsupported number: {}" for a number beyond a double.
Result<Value, SqlError> json_text_to_jsonb(std::string_view text, InterruptContext* ctx = nullptr);
Result<Value, SqlError> json_text_to_jsonb_tree(std::string_view text, InterruptContext* ctx = nullptr);

// A JSONB payload written as compact JSON text. With `reject_trailing`, bytes
// after the decoded item fail with "trailing bytes in JSONB".
Result<std::string, SqlError> jsonb_to_json_text(std::string_view payload, InterruptContext* ctx,
                                                 bool reject_trailing);
// The same text as a value of a byte kind (TEXT or JSON).
Result<Value, SqlError> jsonb_to_json_value(std::string_view payload, ValueTag tag, InterruptContext* ctx,
                                            bool reject_trailing);
Result<std::string, SqlError> jsonb_to_json_text_tree(std::string_view payload, InterruptContext* ctx,
                                                      bool reject_trailing);

}  // namespace viduvurar::sql
