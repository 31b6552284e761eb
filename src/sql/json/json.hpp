// The JSON services that the value layer calls: validating JSON text,
// converting it to the binary JSONB form, and writing a JSONB payload back as
// compact JSON text. The JSON parser and the JSONB codec are built
// separately; until they land, every function here fails with `Unsupported`
// rather than guess.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// Succeeds when the text is one JSON value; otherwise InvalidValue "invalid JSON: {}".
// With a context the parse polls its token per 8,192-byte chunk.
Result<void, SqlError> validate_json_text(std::string_view text, InterruptContext* ctx = nullptr);

// The JSONB value of a JSON text; "invalid JSON: {}" for text that does not parse.
Result<Value, SqlError> json_text_to_jsonb(std::string_view text, InterruptContext* ctx = nullptr);

// A JSONB payload written as compact JSON text. With `reject_trailing`, bytes
// after the decoded item fail with "trailing bytes in JSONB".
Result<std::string, SqlError> jsonb_to_json_text(std::string_view payload, InterruptContext* ctx,
                                                 bool reject_trailing);

}  // namespace viduvurar::sql
