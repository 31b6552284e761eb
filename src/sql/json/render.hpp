// Writing a JsonValue as JSON text, compact or pretty.
//
// Scalars: null, true, false; a number as its held text; a string quoted,
// escaping only '"', '\\', \b \t \n \f \r and other characters below U+0020
// as \u00xx (lower-case hex). Everything else, "/" and U+007F included, is
// written as is; runs that need no escape go out in one piece, escapes and
// short runs through a 4 KiB buffer (each byte of the text written once).
//
// Compact: no whitespace at all; members in key order.
// Pretty: every element/member of a non-empty container on its own line,
// indented two spaces per level, "key": value with one space; empty
// containers stay "[]"/"{}"; no newline after the document.
//
// The walk uses an explicit stack (documents of any depth). Under a token each
// write goes in pieces of at most 8,192 bytes with one flag read before each;
// a cancellation gives the interrupted error and no text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::sql {

Result<std::string, SqlError> render_json(const JsonValue& doc, bool pretty, const InterruptContext* ctx = nullptr);

// The compact form appended to `out`, with no polling.
void write_json_value(const JsonValue& doc, std::string& out);
// The compact form as a string of its own, with no polling.
std::string compact_json(const JsonValue& doc);

// The compact form, or none when it would take more than `limit` bytes (a
// text of exactly `limit` bytes fits). The buffer starts at min(limit, 8192)
// bytes and never grows past `limit`: the walk stops at the first write that
// would pass it, before the rest of the document is looked at.
std::optional<std::string> write_json_value_bounded(const JsonValue& doc, std::size_t limit);

// A string's quoted, escaped form appended to `out`.
void write_json_string(std::string_view text, std::string& out);
// The length of that form (for sizing a buffer before writing).
std::size_t json_string_size(std::string_view text) noexcept;
// write_json_string of a text whose json_string_size is already known
// (`size`, which must be exactly that): the escapes are not counted again.
void write_json_string(std::string_view text, std::size_t size, std::string& out);
// The escaped text of `text` without the quotes, appended to `out`: a
// string written in pieces (split anywhere) between a '"' and a '"' is the
// same text as the whole written at once.
void write_json_string_piece(std::string_view text, std::string& out);

}  // namespace viduvurar::sql
