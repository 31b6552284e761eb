// The consumers of a set-returning JSON function's rows (and of
// JSON_TABLE's) that take them one at a time while the document is walked.
//
// `aggregate_function_rows`: a one-row aggregate, folded as the rows come;
// no row is kept.
//
// The block is the one the pipeline would run over the function's rows (the
// FROM item renamed to the registered result, see table_function_rewrite),
// planned by plan_aggregate_scan over the rows' layout: aggregate calls only
// (COUNT(*), COUNT / SUM / AVG / MIN / MAX of a column, COUNT / SUM / AVG of
// an expression over the columns), an optional WHERE, no GROUP BY, HAVING,
// ORDER BY or join; the caller leaves out blocks with subqueries.
//
// Per row: without a WHERE and with only COUNTs, the cells are counted as
// they are (the cursor renders no value cell: cells are never NULL);
// otherwise the row's cells
// become values in one reused row, the WHERE (a compiled program) decides,
// and the arguments are evaluated and folded as the stored-table aggregate
// scan folds them. Results and errors are the general path's, which reads
// every row first, filters them all, then computes aggregate after
// aggregate:
// - the cursor's own errors (a document that does not decode, a shape
//   error, cancellation) come first: a WHERE error is held while the walk
//   goes on to the end, and returned only when the walk ends cleanly;
// - a `Restart` of the cursor (stored bytes found not canonical) drops the
//   states, deferred errors and any held WHERE error, and folds again from
//   the decoded rows;
// - an aggregate's fold error is deferred (the first failed aggregate in
//   select-list order reports it when the states are finished), an
//   argument's evaluation error replaces its aggregate's earlier fold error.
// `filter_function_rows`: the rows the WHERE keeps (same truth rule, values
// and errors as the pipeline's WHERE), as values; only those are built to
// stay. The held WHERE error and `Restart` go as above (a restart drops the
// rows kept so far).
//
// Cancellation: the cursor's polls (every 256th row, at the end) and the
// programs'; a cancelled call returns no row.
#pragma once

#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/json/set_returning_cursor.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// `layout`: the function's columns, in cell order.
Result<QueryResult, sql::SqlError> aggregate_function_rows(const AggregateScanPlan& plan,
                                                           const sql::SelectStmt& block,
                                                           const sql::TableSchema& layout, sql::JsonRowCursor& rows,
                                                           std::span<const sql::Value> params,
                                                           const CancelToken* cancel);

// The same fold over JSON_TABLE's rows (json_table_rows_each), a row item's
// rows at a time; JSON_TABLE's errors come first as above (it never
// restarts).
Result<QueryResult, sql::SqlError> aggregate_json_table_rows(const AggregateScanPlan& plan,
                                                             const sql::SelectStmt& block,
                                                             const sql::TableSchema& layout,
                                                             const sql::JsonTableSpec& spec,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* cancel);

Result<std::vector<Row>, sql::SqlError> filter_function_rows(const sql::Expr& where, const sql::TableSchema& layout,
                                                             sql::JsonRowCursor& rows,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* cancel);

}  // namespace viduvurar::exec
