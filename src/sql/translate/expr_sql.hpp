// The pass that checks and canonicalises table qualifiers (the short display
// text of an expression, expr_to_sql, is sql/tree/expr_sql.hpp).
#pragma once

#include <string>

#include "sql/translate/translate_expr.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::sql {

// Resolves every table.column reference against the FROM items in scope:
// rewrites the qualifier to the item's canonical name, or fails with
// ColumnNotFound / AmbiguousColumn unless `lenient`.
Result<void, SqlError> resolve_statement_qualifiers(Statement& s, bool lenient);

}  // namespace viduvurar::sql
