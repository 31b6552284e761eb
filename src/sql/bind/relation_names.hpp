// What a name in FROM denotes, known from the catalog alone (nothing runs):
// the system table a bare name stands for, and the columns a table function
// call gives. The binder check, the correlation analysis and the SELECT
// pipeline resolve FROM names through these, so they agree on them.
//
// Precedence: a table or view hides a system table of the same name; the
// bare names "timezone_names" and "timezone_abbrevs" stand for
// "pg_timezone_names" and "pg_timezone_abbrevs".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::bind {

// The system table a lower-cased FROM name denotes, or null (also when a
// table or view of that name exists).
const catalog::SystemTableEntry* resolve_relation_name(std::string_view lowered, const catalog::Catalog& catalog);

// The column names a FROM call `name(args)` gives, known without running it:
// a set-returning JSON function's fixed columns, or a populate function's
// row-type table columns (its first argument written NULL::table). None when
// the name is no table function, or the row type is not a table of `catalog`.
std::optional<std::vector<std::string>> table_function_columns(const catalog::Catalog& catalog, std::string_view name,
                                                               const std::vector<sql::Expr>& args);

}  // namespace viduvurar::bind
