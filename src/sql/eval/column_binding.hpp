// Column references bound to row positions once, before a scan evaluates an
// expression for many rows.
//
// `bind_column_positions` returns a copy of an expression whose bare and
// qualified column references that resolve in the scope are replaced by
// InputRef nodes carrying the position and the column's declared collation.
// Evaluating the copy against a row of that scope (with no input-slot
// provider) gives the same values, collations and errors as evaluating the
// original: resolve_expr_collation reads an InputRef's collation exactly as
// it reads a resolved column's, and a reference that does not resolve (or an
// EXCLUDED, NEW or OLD qualifier, which depend on the statement) is kept as
// written, so its error or special meaning is unchanged. Nested queries are
// not entered. The only gain is that no name is looked up per row.
#pragma once

#include "sql/eval/column_scope.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::eval {

sql::Expr bind_column_positions(const sql::Expr& e, const ColumnScope& scope);

// EXCLUDED, NEW or OLD (ASCII case-insensitive): a qualifier whose columns
// the statement, not the scope, decides.
bool is_statement_qualifier(std::string_view table);

}  // namespace viduvurar::eval
