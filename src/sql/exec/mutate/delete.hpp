// DELETE: removes the rows of one table whose WHERE is true, returning the
// removed rows' values with RETURNING, inside the caller's write transaction.
//
// Candidates are collected whole (scan_for_write) before the first removal;
// removal itself (index entries, foreign-key actions, triggers) is the
// row-mutation engine's. The one exception is the truncate fast path: a
// DELETE without WHERE of a table nothing observes (no referencing tables,
// no enabled BEFORE or AFTER DELETE trigger, and with RETURNING no foreign
// keys of its own) empties the table's and its indexes' trees directly;
// a WHERE that is exactly a primary-key range over such a table without
// RETURNING removes the range leaf by leaf (range_delete.hpp); and any other
// DELETE of such a table (only B-tree indexes; with RETURNING, no foreign
// keys of its own) gathers the chosen rows' keys and index entries and
// removes them tree by tree in key order (gathered_entries.hpp): the same
// rows, count, RETURNING rows and stored contents as the engine's row by
// row removal.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/mutate/write_common.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"
#include "sql/exec/mutate/write_shape.hpp"

namespace viduvurar::exec {

// `params`: the run's parameters; `named`: the results of the WITH clause
// the statement is the body of; `shape`: the statement's compiled
// preparation (write_shape.hpp), made under the catalog generation the
// statement runs under.
Result<WriteOutcome, sql::SqlError> execute_delete(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   const sql::DeleteStmt& stmt, std::span<const sql::Value> params,
                                                   const SharedNameMap* named = nullptr,
                                                   const WriteShape* shape = nullptr);

}  // namespace viduvurar::exec
