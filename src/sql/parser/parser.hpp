// The SQL parser: PostgreSQL-flavoured recursive descent over the tokens of
// the tokenizer, with a precedence-climbing expression parser. Nesting deeper
// than 50 levels fails with the recursion-limit error.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/limits.hpp"
#include "sql/parser/parser_error.hpp"
#include "sql/parser/syntax_tree.hpp"
#include "sql/parser/token.hpp"

namespace viduvurar::sql::parser {

inline constexpr int kMaxNesting = kMaxParserNesting;

// Every statement of `text` (statements separated by semicolons; empty
// statements are skipped, so text holding only comments gives none).
Result<std::vector<Statement>, ParserError> parse_statements(std::string_view text, Dialect dialect);

// The first complete expression of `text`; anything after it is not examined.
Result<Expr, ParserError> parse_expression(std::string_view text, Dialect dialect);

// A dotted object name (identifiers separated by periods) starting at token
// `pos` of `tokens`; advances `pos` past it.
Result<ObjectName, ParserError> parse_object_name_at(std::string_view text, const std::vector<Token>& tokens,
                                                     size_t& pos);

}  // namespace viduvurar::sql::parser
