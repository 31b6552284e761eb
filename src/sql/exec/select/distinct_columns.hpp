// The DISTINCT column-list stage: SELECT DISTINCT c1, c2, ... FROM t (plain
// stored columns of one table, optional LIMIT and OFFSET, no WHERE, GROUP
// BY, HAVING, ORDER BY or JOIN) answered in one walk of the table tree on
// the statement's read view. Per entry only the listed columns are read (key columns
// from the key, others from the record, a column's constant DEFAULT for
// records that predate it); a row is kept when no equal row was kept before
// under the output collations (an explicit COLLATE, else the column's), so
// the first row of each set of equal rows wins, in key order. OFFSET and
// LIMIT apply afterwards. A VIRTUAL column, a DEFAULT that is not constant,
// or any other shape is not applicable (none) and the general pipeline
// answers.
//
// Cancellation: tested before the walk, before every leaf page (a snapshot;
// every entry inside the write transaction), every 256th
// row and after the walk; a tripped token fails with Interrupted.
#pragma once

#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

StageResult select_distinct_columns(RunView view,
                                    const sql::SelectStmt& select,
                                    const sql::TableSchema& table);

// SELECT DISTINCT over expressions of one table's stored columns (the same
// block shape, every item an expression without aggregate, window call or
// nested query, no VIRTUAL column read), answered in one walk without
// building every row: per entry the columns the list reads are decoded and
// the items evaluated, in key order, and a row is kept when it is new under
// the output collations. Names, values, first-seen order, OFFSET/LIMIT and
// the first evaluation error are those of the general pipeline, which
// projects every row in key order too. Any other shape is not applicable.
StageResult select_distinct_expressions(RunView view,
                                        const sql::SelectStmt& select,
                                        const sql::TableSchema& table);

}  // namespace viduvurar::exec
