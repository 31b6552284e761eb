// Text paths: a sequence of object keys and array positions addressing one
// value inside a JSON document, the SQL forms they are written in, and the
// small argument readers beside them (key lists, SQL/JSON path texts).
//
// Textual syntax (`parse_json_text_path`): Unicode White_Space trimmed from
// both ends; an optional leading "$"; then "[...]" steps (a trimmed "*" is a
// wildcard, an untrimmed signed 64-bit literal an index, anything else a key
// with surrounding double quotes and then apostrophes stripped) and ".key"
// steps running to the next "." or "["; every other character is skipped.
// The only syntax error is "unterminated index".
//
// Signed 64-bit literal: one optional "+" or "-", then one or more ASCII
// digits, nothing else, in range. Positions count from 0; a negative position
// p on n elements addresses n + p (computed as n + p, never by negating p).
//
// Walking: `walk_path` (objects take keys, arrays take indexes) borrows;
// `find_path` also reads a key holding a 64-bit literal as an array index
// (the rule of the access operators and extraction). A wildcard, and every
// other pairing, finds nothing. Nothing found is never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Wildcard };
  Kind kind = Kind::Key;
  std::string key;         // Key
  std::int64_t index = 0;  // Index

  static PathSegment make_key(std::string k) { return {Kind::Key, std::move(k), 0}; }
  static PathSegment make_index(std::int64_t i) { return {Kind::Index, {}, i}; }
  static PathSegment wildcard() { return {Kind::Wildcard, {}, 0}; }
  bool operator==(const PathSegment&) const = default;
};

using TextPath = std::vector<PathSegment>;

// A signed 64-bit decimal literal (see above), or none.
std::optional<std::int64_t> parse_i64_literal(std::string_view text) noexcept;

// The element a position addresses on n elements, or none.
std::optional<std::size_t> resolve_position(std::int64_t position, std::size_t n) noexcept;

Result<TextPath, SqlError> parse_json_text_path(std::string_view text, InterruptContext* ctx = nullptr);

// INTEGER: one index; TEXT "$...": textual; TEXT "{...}": the array-literal
// form; other TEXT: one key; JSON/JSONB: an array of strings and integers;
// anything else TypeMismatch "TEXT or path array".
Result<TextPath, SqlError> read_path_argument(const Value& v, InterruptContext* ctx = nullptr);

// TEXT: one key; JSON/JSONB: an array of strings; else TypeMismatch
// "TEXT array or JSON array".
Result<std::vector<std::string>, SqlError> read_key_list(const Value& v, InterruptContext* ctx = nullptr);

// The text of an SQL/JSON path argument: TEXT, or a JSON value's stored text;
// anything else TypeMismatch "TEXT path".
Result<std::string, SqlError> path_argument_text(const Value& v, InterruptContext* ctx = nullptr);

// Objects take keys, arrays take indexes.
JsonValue* walk_path(JsonValue& doc, const TextPath& path) noexcept;
const JsonValue* walk_path(const JsonValue& doc, const TextPath& path) noexcept;

// As walk_path, and a key holding a 64-bit literal indexes an array. With a
// context, one counted poll per step.
Result<const JsonValue*, SqlError> extract_path(const JsonValue& doc, const TextPath& path,
                                                InterruptContext* ctx = nullptr);
std::optional<JsonValue> extract_path_clone(const JsonValue& doc, const TextPath& path);

// InvalidValue "JSON render: {}".
SqlError json_render_error(std::string_view message);

}  // namespace viduvurar::sql
