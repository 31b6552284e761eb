// The grouped aggregate scan: GROUP BY one INTEGER column with plain
// aggregates (plan_group_aggregate), one pass over the table's entries in
// key order, each row's group key and aggregate arguments read in place from
// the stored key and record and folded into the group's states.
//
// Groups are keyed by the raw 64-bit integer in an open-addressing table
// whose states live in one flat vector (a group's states contiguous, in plan
// order); rows whose group column is NULL, or predates the column without
// an INTEGER DEFAULT, form the NULL group. A stored group value that is not
// INTEGER fails with "GROUP BY key not integer" ("not an integer key" for a
// one-column primary key not stored as an integer).
//
// Output: the NULL group's row first, then the groups in ascending key
// order (the general path's group order); with an ORDER BY those rows are
// then sorted stably by it. An empty table gives no row. An aggregate's own
// error is kept per group while the scan goes on and reported when that
// group is finished, so the first error in group and select-list order wins
// as on the general path; storage and decoding errors end the scan at once.
//
// Cancellation: tested before the walk, before every leaf page (a snapshot)
// or every entry (the write transaction), every 256th row, before every 256th
// group of the output, and inside the sorts; a tripped token fails with
// Interrupted and no row.
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/plan/access_path.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// `path`: the planner's access path for the block's WHERE (FullScan
// without one); a key search, key range or index range reads only the
// entries it can hold, in primary-key order (visit_path_entries).
Result<QueryResult, sql::SqlError> scan_group_aggregate(const GroupAggregatePlan& plan, RunView view,
                                                        const sql::TableSchema& table, const plan::AccessPath& path);

}  // namespace viduvurar::exec
