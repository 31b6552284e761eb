// Whether a stored definition's value can depend on the session time zone
// through SQL/JSON path evaluation. SET TIME ZONE refuses to change the zone
// while a generated column, an index key expression or a partial-index
// predicate does, because their stored values were computed under the zone
// in force when the rows were written.
#pragma once

#include <optional>
#include <string>

#include "sql/catalog/catalog.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::connection {

bool statement_depends_on_session_zone(const sql::Expr& e);

// The description of the first definition of the catalog that depends on
// the session zone ("generated column \"t.c\"", ...), or nothing.
std::optional<std::string> first_zone_dependent_definition(const catalog::Catalog& catalog);

}  // namespace viduvurar::connection
