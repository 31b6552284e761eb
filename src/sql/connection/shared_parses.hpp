// SharedParses: the parsed statements of the process, shared by every
// connection, so that a connection meeting a text for the first time (a new
// connection's first statements, as a rule) takes the parse another
// connection made instead of parsing the text again.
//
// Sound because a parse depends on the text alone, and a parsed statement is
// never changed once made: every execution that rewrites a tree rewrites its
// own copy, as executions sharing one connection's cache entry already rely
// on. Only the parse is shared; the catalog generation, compiled plan and
// names check stay in each connection's own cache.
//
// Invariants: only statements of the kinds a connection's cache keeps
// (`statement_kind_is_cached`) and of texts of at most kSharedParseText bytes
// are kept (longer texts, such as statements with long literal id lists,
// seldom come again); at most kSharedParses are kept, a full map giving up an
// arbitrary entry for a new one; a parse error is never kept. One mutex
// guards the map; no parse runs under it. Defined with the statement cache
// (statement_cache.cpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/error.hpp"

namespace viduvurar::connection {

inline constexpr std::size_t kSharedParses = 512;
inline constexpr std::size_t kSharedParseText = 2048;

// The statement of the text and its parameter count: the kept parse, else
// parsed now (and kept as above). Safe from any thread.
Result<ParsedStatement, sql::SqlError> shared_parse(const CacheKey& key);

// Whether a parse of the text is kept (for tests).
bool shared_parse_holds(std::string_view text);

}  // namespace viduvurar::connection
