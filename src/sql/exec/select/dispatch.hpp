// SELECT dispatch: one SELECT block, on the statement's read view (a read
// snapshot, or the open write transaction, which sees its own changes),
// handed to exactly one execution path by a fixed order of tests. The first
// test that matches decides; a path that declines hands on.
//
// In order:
//   1. a JOIN whose table carries arguments: "table function on the right
//      side of JOIN: {}", before anything else is looked at
//   2. no FROM: subqueries evaluated up front, then the list evaluated once
//   3. a table function or JSON_TABLE in FROM
//   4. LATERAL derived tables; 5. other derived tables
//   6. the FROM name among the named results, then the system tables
//   7. a JOIN naming a named result
//   8. a view in FROM (a simple one merged into the block); 9. a JOIN naming
//      a view or a system table
//   10. a stored table ("table '{}' not found" with the name as written):
//       correlated subqueries go per row; the others are evaluated once and
//       replaced by their values; JOINs join; otherwise the fused paths
//       the block's route plan (table_route.hpp: COUNT(*), projection,
//       aggregates, DISTINCT stages, ordered walks, top-k, vector top-k,
//       full-text stages, or the table's rows through the planned access
//       path and the pipeline).
//
// Re-entrant (a FROM rewrite ends in a recursive call); never changes the
// map of named results it is given. The view carries the run's parameters
// to every path.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/table_route.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

Result<QueryResult, sql::SqlError> execute_select(RunView view, const catalog::Catalog& catalog,
                                                  const sql::SelectStmt& stmt, const SharedNameMap& named);

// A block over one stored table without joins, its subqueries replaced, run
// by its route plan (table_route.hpp): the routes tried in order, the first
// that answers giving the result.
Result<QueryResult, sql::SqlError> run_table_block(RunView view, const catalog::Catalog& catalog,
                                                   const sql::SelectStmt& block, const sql::TableSchema& table,
                                                   const TableBlockPlan& plan, const CancelToken* cancel);

}  // namespace viduvurar::exec
