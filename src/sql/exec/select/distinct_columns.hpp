// The DISTINCT column-list stage: SELECT DISTINCT c1, c2, ... FROM t (plain
// stored columns of one table, optional LIMIT and OFFSET, no WHERE, GROUP
// BY, HAVING, ORDER BY or JOIN) answered in one walk of the table tree of a
// read snapshot. Per entry only the listed columns are read (key columns
// from the key, others from the record, a column's constant DEFAULT for
// records that predate it); a row is kept when no equal row was kept before
// under the output collations (an explicit COLLATE, else the column's), so
// the first row of each set of equal rows wins, in key order. OFFSET and
// LIMIT apply afterwards. A VIRTUAL column, a DEFAULT that is not constant,
// or any other shape is not applicable (none) and the general pipeline
// answers.
//
// Cancellation: tested before the walk, before every leaf page, every 256th
// row and after the walk; a tripped token fails with Interrupted.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

Result<std::optional<QueryResult>, sql::SqlError> select_distinct_columns(storage::ReadTxn& snapshot,
                                                                          const sql::SelectStmt& select,
                                                                          const sql::TableSchema& table);

}  // namespace viduvurar::exec
