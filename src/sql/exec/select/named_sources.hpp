// Resolving a FROM name to a materialised row source: a named result of the
// statement (a CTE, or a source an earlier rewrite bound) or a system table.
//
// Precedence: a named result hides a table, view or system table of the
// same name; a table or view hides a system table. The bare names
// "timezone_names" and "timezone_abbrevs" stand for "pg_timezone_names" and
// "pg_timezone_abbrevs". A system table is read at once (its rows at this
// moment, every column BINARY); its errors fail the resolution.
//
// A block without joins over such a source (`select_from_named_result`)
// reads it under a schema derived from the result's columns and collations,
// named by `source_name`: correlated subqueries go per row; others are
// evaluated once up front; an aggregating block without window functions
// reads only the rows its WHERE keeps (TEXT and REAL count as true, NULL,
// INTEGER 0 and FALSE not); every other block runs the pipeline over a copy
// of the rows. The shared result is never changed.
#pragma once

#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/named_results.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

// The named result or system table `lowered` denotes, or null: the dispatch
// then goes on with views and tables.
Result<SharedResult, sql::SqlError> resolve_named_source(std::string_view lowered, const catalog::Catalog& catalog,
                                                         const SharedNameMap& named, const CancelToken* cancel);

Result<QueryResult, sql::SqlError> select_from_named_result(const catalog::Catalog& catalog,
                                                            const SharedNameMap& named, std::string_view source_name,
                                                            const IntermediateResult& result,
                                                            const sql::SelectStmt& stmt, SubqueryRunner& subqueries,
                                                            const CancelToken* cancel);

}  // namespace viduvurar::exec
