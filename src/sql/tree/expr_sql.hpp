// The short display text of an expression: output column names, matching of
// ORDER BY items against them, and messages. Literals show in their display
// form; constructs without a short form show as "?".
#pragma once

#include <string>

#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

std::string expr_to_sql(const Expr& e);

}  // namespace viduvurar::sql
