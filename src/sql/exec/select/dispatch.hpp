// SELECT dispatch: one SELECT block, on a read snapshot (execute_select) or
// inside the statement's write transaction (execute_select_in_write_txn),
// handed to exactly one execution path by a fixed order of tests. The
// first test that matches decides; a path that declines hands on.
//
// Read side, in order:
//   1. a JOIN whose table carries arguments: "table function on the right
//      side of JOIN: {}", before anything else is looked at
//   2. no FROM: subqueries evaluated up front, then the list evaluated once
//   3. a table function or JSON_TABLE in FROM
//   4. LATERAL derived tables; 5. other derived tables
//   6. the FROM name among the named results, then the system tables
//   7. a JOIN naming a named result
//   8. a view in FROM; 9. a JOIN naming a view or a system table
//   10. a stored table ("table '{}' not found" with the name as written):
//       correlated subqueries go per row; the others are evaluated once and
//       replaced by their values; JOINs join; otherwise the table's rows
//       (through the planned access path) go through the pipeline.
// The write side keeps the order of the FROM-shape tests; any FROM subquery
// counts as a derived table, a JOIN block goes to the write-transaction join
// before the FROM table is looked up, and the rows are read through the
// write transaction, which sees its own changes.
//
// Both are re-entrant (a FROM rewrite ends in a recursive call) and never
// change the map of named results they are given.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/named_results.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<QueryResult, sql::SqlError> execute_select(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                  const sql::SelectStmt& stmt, const SharedNameMap& named);

Result<QueryResult, sql::SqlError> execute_select_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                               const sql::SelectStmt& stmt,
                                                               const SharedNameMap& named);

}  // namespace viduvurar::exec
