// Parsing SQL/JSON path text into its syntax tree (path_tree.hpp).
//
// The grammar is an ordered choice over the text with two kinds of failure:
// an ordinary failure lets the enclosing choice try its next alternative; a
// hard failure (a malformed string literal, a missing `.decimal()` scale,
// a bad like_regex flag, nesting beyond `kMaxPathNesting`) ends the parse.
// A tree deeper than `kMaxPathDepth` is refused after parsing.
// Rules re-read by several alternatives (`additive`, `or_predicate`, the
// predicate primary) are memoised per position, so parse time stays near
// linear in the nesting depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/json/path_tree.hpp"

namespace viduvurar::sql {

// Parentheses, brackets, filters and unary signs nest at most this deep.
inline constexpr int kMaxPathNesting = 128;
// A parsed tree is at most this many nodes deep (chains of steps, operators,
// `&&` and `||` nest without brackets): every walk over a tree recurses once
// per level, so this bounds their stack.
inline constexpr std::size_t kMaxPathDepth = 1000;

struct PathParseError {
  std::string message;
  std::size_t position = 0;  // byte offset into the path text
};

// "at position {position}, {message}".
std::string format_path_parse_error(const PathParseError& e);

// Short paths of the common forms take a simple route (path_parser_simple.hpp)
// that builds the same tree; every other text, and every error, goes through
// the general parser.
Result<ParsedPath, PathParseError> parse_json_path(std::string_view text);

// The general parser alone (tests compare it with the simple route).
Result<ParsedPath, PathParseError> parse_json_path_general(std::string_view text);

}  // namespace viduvurar::sql
