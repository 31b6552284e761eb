// The covering secondary-index walk: the rows of a single-table query read
// from one B-tree index alone, when the index's plain BINARY column parts
// and the primary key every entry carries hold every column the query reads
// (plan_covering_index_scan decides that).
//
// The walk goes over the spans of the path's range in key order
// (plan::range_key_spans: the range from its start key, with the NaN keys of
// a REAL column whose bounds hold them on either side), stops a span at the first key without the path's
// equality prefix or past an upper bound, skips keys the range excludes
// (check_key_range, as the index scan does), and decodes each entry: the index columns from the key, the primary key
// from the entry value when the index keeps it there (unique indexes, value
// not empty), else from the key after the index columns. Each row has the
// table's width: covered columns hold their values, every other column NULL
// (the caller reads only covered columns). Rows come out in index key order,
// the order the general index scan yields them in. The table is never read.
//
// Cancellation: the token is tested before the walk and before every leaf
// (Interrupted, "the operation was cancelled"); storage, budget and key
// decoding errors end the walk; no partial rows are returned.
#pragma once

#include <functional>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

// The same walk without keeping the rows: each entry's row is handed to
// `visit` in one buffer of the table's width that the next entry overwrites
// (its uncovered columns stay NULL); an error from `visit` ends the walk.
using CoveringRowVisit = std::function<Result<void, sql::SqlError>(const plan::Row&)>;
Result<void, sql::SqlError> for_each_covering_row(const sql::TableSchema& table, storage::ReadTxn& snapshot,
                                                  const plan::IndexScan& path, const plan::CoveringMap& columns,
                                                  const CancelToken* token, const CoveringRowVisit& visit);

Result<std::vector<plan::Row>, sql::SqlError> covering_index_walk(const sql::TableSchema& table,
                                                                  storage::ReadTxn& snapshot,
                                                                  const plan::IndexScan& path,
                                                                  const plan::CoveringMap& columns,
                                                                  const CancelToken* token);

}  // namespace viduvurar::exec
