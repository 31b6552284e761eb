// Renaming a column inside a stored expression text (CHECK and GENERATED
// texts of RENAME COLUMN).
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

}  // namespace viduvurar::exec
