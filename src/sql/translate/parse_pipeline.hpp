// The entry of SQL text into the engine: script splitting, the rewrite of
// WITH NO DATA, the hand parsers of REFRESH MATERIALIZED VIEW and REINDEX,
// parsing with the system dialect and the generic fallback, translation,
// and the qualifier-resolution pass.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {

Result<std::vector<Statement>, SqlError> parse_script(std::string_view text, bool lenient);
Result<Statement, SqlError> parse_single_statement(std::string_view text, bool lenient);

// No match (nullopt), or the hand-parsed statement or its error.
std::optional<Result<Statement, SqlError>> parse_custom_statement(std::string_view text);
Result<std::vector<parser::Statement>, parser::ParserError> parse_with_fallback(std::string_view text);
SqlError parser_error_to_sql_error(const parser::ParserError& e);

}  // namespace viduvurar::sql
