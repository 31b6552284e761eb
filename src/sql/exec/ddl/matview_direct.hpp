// The direct read of a materialized view's query: a query over one stored
// table that lists only the table's columns (or `*`) and has no WHERE, or a
// WHERE its primary key answers exactly (a key range or one key), is read
// straight from the table's tree, each stored row turned into its output row
// by the projection scan's reader (only the listed columns are decoded).
//
// The rows, their order (key order, the general scan's order), the output
// names and the errors are those of the general SELECT pipeline for the same
// query: the direct read takes only queries whose general plan is a plain
// key-order walk of the table followed by a projection of columns. Any other
// query (WITH, compound bodies, joins, derived tables, views, system tables,
// GROUP BY, DISTINCT, ORDER BY, LIMIT/OFFSET, subqueries, expressions in the
// select list, a WHERE the key does not answer exactly) is not taken (none),
// and the caller runs the general pipeline.
//
// With `bytes`, the rows come as the storage table's key and record bytes
// (matview_rows.hpp) when the table has a one-column key and every output
// column is stored: each stored cell is copied when decoding and encoding it
// again would give the same bytes (fixed-width cells of their width, BOOLEAN
// 0/1, TEXT and JSON of valid UTF-8); any other row (another cell kind, a
// record older than a listed column, damaged bytes, a NULL first value) is
// read through the values and encoded from them, so the bytes are always
// those of the values' encoding.
//
// `params` are the run's parameters, which the WHERE's key terms may read.
//
// The token is tested before the walk, every 256th row and after the walk;
// a tripped token gives `Interrupted` and no rows.
#pragma once

#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/ddl/matview_query.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<std::optional<MatviewQueryResult>, sql::SqlError> read_matview_query_direct(storage::ReadTxn& snapshot,
                                                                                   const catalog::Catalog& catalog,
                                                                                   const sql::SelectQuery& query,
                                                                                   std::span<const sql::Value> params,
                                                                                   bool bytes);
Result<std::optional<MatviewQueryResult>, sql::SqlError> read_matview_query_direct(storage::WriteTxn& txn,
                                                                                   const catalog::Catalog& catalog,
                                                                                   const sql::SelectQuery& query,
                                                                                   std::span<const sql::Value> params,
                                                                                   bool bytes);

}  // namespace viduvurar::exec
