// Parsing JSON text into a JsonValue, and copying JSON string content into
// owned text, both optionally under a statement's cancellation token.
//
// Grammar: one RFC 8259 value with optional space, tab, line feed or carriage
// return around it; lower-case literals; numbers without a leading "+" or
// leading zeros; the standard escapes, \u pairs forming one character and
// \u0000 allowed; raw U+0000..U+001F refused in strings; at most 127 nested
// arrays/objects.
//
// Number texts: a plain integer (optional "-" and digits) that fits u64 (or
// i64 when negative) is held in canonical form ("-0" becomes "0"); any other
// number keeps its scanned text, with the exponent spelled "e", an explicit
// sign and the digits as written ("1E5" becomes "1e+5").
//
// Objects keep the last of repeated keys; members end sorted by key.
//
// Failures are InvalidValue "invalid JSON: <what> at line L column C", where C
// counts the bytes of line L read up to and including the failing byte (the
// line's length at end of input). Under a token the input is consumed in
// 8,192-byte chunks with one flag read before each; a cancellation gives the
// interrupted error whatever the parse made of the text.
#pragma once

#include <string>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/reader.hpp"

namespace viduvurar::sql {

Result<JsonValue, SqlError> parse_json(std::string_view text, const InterruptContext* ctx = nullptr);

// The same, except that every number keeps the exact text it had in the
// input ("1E3", "-0", "1.50"): for JSON that is recorded and written out
// again byte for byte (language-model replies and tool-call arguments).
Result<JsonValue, SqlError> parse_json_source_numbers(std::string_view text);

// The bytes as a new owned text, validated as UTF-8 ("JSON string was not
// UTF-8: ..."). With a token the copy goes in 8,192-byte pieces, polling
// before each.
Result<std::string, SqlError> json_read_string(std::string_view bytes, const CancelToken* token = nullptr);

// The description of the first invalid UTF-8 sequence of the bytes, or empty
// when they are valid.
std::string describe_invalid_utf8(std::string_view bytes);

}  // namespace viduvurar::sql
