// Renaming a column inside a stored expression text (CHECK, GENERATED,
// index and trigger WHEN texts of RENAME COLUMN) and inside a trigger body.
//
// The text is tokenized and every identifier token that denotes the column
// (an unquoted word or a quoted identifier equal to the old name under ASCII
// case folding, not a function name, not a table qualifier, not a type name)
// is replaced by the new name, quoted when it is not a plain lower-case
// identifier or is a keyword. String literals and identifiers that merely
// contain the old name are never touched. The result is parsed again and
// stored in the canonical printer's form; the columns the new expression
// references must be exactly the old ones with the old name replaced, or the
// rename is refused rather than stored with a changed meaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::exec {

struct RenamedExpr {
  std::string sql;
  sql::Expr expr;
};

// The rewritten text and its parsed expression, or nothing when the text does
// not reference the column. `old_name` and `new_name` are lower-cased.
Result<std::optional<RenamedExpr>, sql::SqlError> rename_column_in_expr(std::string_view text,
                                                                        std::string_view old_name,
                                                                        std::string_view new_name);

// The trigger body text with its row references NEW.old_name and
// OLD.old_name renamed, or nothing when it has none. Bare names are left
// alone: in a body statement they belong to the table that statement reads.
// The rest of the text is kept as written; the result must still parse.
Result<std::optional<std::string>, sql::SqlError> rename_row_refs_in_body(std::string_view body_sql,
                                                                         std::string_view old_name,
                                                                         std::string_view new_name);

// Whether a name token of the text (statements or an expression) may denote
// a column called `name` (lower-cased): not a function name, a qualifier or
// a type name.
Result<bool, sql::SqlError> text_names_column(std::string_view text, std::string_view name);

}  // namespace viduvurar::exec
