// Resolving a FROM name to a materialised row source: a named result of the
// statement (a CTE, or a source an earlier rewrite bound) or a system table.
//
// Precedence: a named result hides a table, view or system table of the
// same name; a table or view hides a system table. The bare names
// "timezone_names" and "timezone_abbrevs" stand for "pg_timezone_names" and
// "pg_timezone_abbrevs". A system table is read at once (its rows at this
// moment, every column BINARY); its errors fail the resolution.
#pragma once

#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/bind/relation_names.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"

namespace viduvurar::exec {

// The named result or system table `lowered` denotes, or null: the dispatch
// then goes on with views and tables.
Result<SharedResult, sql::SqlError> resolve_named_source(std::string_view lowered, const catalog::Catalog& catalog,
                                                         const SharedNameMap& named, const CancelToken* cancel);

}  // namespace viduvurar::exec
