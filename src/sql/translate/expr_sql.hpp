// The short display text of an expression (output column names, matching,
// messages) and the pass that checks and canonicalises table qualifiers.
#pragma once

#include <string>

#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {

std::string expr_to_sql(const Expr& e);

// Resolves every table.column reference against the FROM items in scope:
// rewrites the qualifier to the item's canonical name, or fails with
// ColumnNotFound / AmbiguousColumn unless `lenient`.
Result<void, SqlError> resolve_statement_qualifiers(Statement& s, bool lenient);

}  // namespace viduvurar::sql
