// The SQL engine's limits on what one statement may ask for: the sizes and
// depths past which a statement is refused with a clear error instead of
// growing memory, time or stack without bound. Statement text often comes
// from somewhere else, and the engine runs inside its user's process, so
// every limit here is checked where the size is known, before the work or
// the allocation it bounds:
//
//   limit                    refused with                 checked by
//   kMaxIdentifierBytes      DataError "identifier ..."   translation of every statement that
//                                                         declares a name (tables, columns,
//                                                         indexes, views, triggers, constraints)
//   kMaxBuiltValueBytes      DataError "{function}: ..."  each function, operator and aggregate
//                                                         that builds a value, before it allocates
//   kMaxWithQueries          ProgrammingError             translation of a WITH clause
//   kMaxParserNesting        ProgrammingError             the parser (recursion depth)
//   kMaxExprDepth            ProgrammingError             expression translation
//
// Each value is the smallest that no ordinary use comes near.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// Bytes of one declared name (UTF-8). Every stored form of a name (catalog
// records, index keys that pair two names) then stays far below the largest
// B+ tree key.
inline constexpr std::size_t kMaxIdentifierBytes = 255;

// Bytes of one value built by a function, operator or aggregate (text, blob,
// JSON, arrays, text-search values). Values built from others can grow
// geometrically (replace inside replace, hex inside hex), so each step is
// bounded; 256 MiB leaves room for the input and the result of one step
// inside a 1 GiB address space, and stays below the largest storable value.
inline constexpr std::size_t kMaxBuiltValueBytes = std::size_t{256} << 20;

// WITH queries in one WITH clause.
inline constexpr std::size_t kMaxWithQueries = 1000;

// Nesting of the parser's recursive descent (parentheses, subqueries,
// operators parsed by recursion).
inline constexpr int kMaxParserNesting = 50;

// Depth of one translated expression tree.
inline constexpr int kMaxExprDepth = 1000;

// DataError when `what` (a function, operator or aggregate name) is about to
// build a value of `bytes` bytes, over kMaxBuiltValueBytes.
inline Result<void, SqlError> check_built_size(std::string_view what, std::uint64_t bytes) {
  if (bytes <= kMaxBuiltValueBytes) return {};
  return Err{SqlError::invalid_value(fmt::format("{}: the result would be {} bytes, over the limit of {} bytes",
                                                 what, bytes, kMaxBuiltValueBytes))};
}

// The bytes a value holds of its own: the payload of a byte kind (TEXT,
// BLOB, JSON, JSONB, TSVECTOR, TSQUERY), the element slots of an ARRAY, the
// floats of a VECTOR; 0 for the fixed-size kinds.
std::uint64_t built_value_bytes(const Value& v) noexcept;

// check_built_size over a value already built: the net behind the checks
// made before allocating, so that no value over the limit flows on.
inline Result<void, SqlError> check_built_value(std::string_view what, const Value& v) {
  if (built_value_bytes(v) <= kMaxBuiltValueBytes) return {};
  return check_built_size(what, built_value_bytes(v));
}

// DataError for a declared name longer than kMaxIdentifierBytes; a parse
// error (ProgrammingError) for an empty one, which no statement could name
// again. `kind` says what is named ("table", "column", ...).
Result<void, SqlError> check_declared_name(std::string_view kind, std::string_view name);

}  // namespace viduvurar::sql
