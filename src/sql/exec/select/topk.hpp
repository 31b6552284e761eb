// Fused top-k: a single-table SELECT ordered by one table column with a
// LIMIT reads the table tree once and keeps only the k = LIMIT + OFFSET best
// entries (raw key and record bytes) in a bounded heap; only the kept
// entries are decoded. Ties are broken by key bytes, so among rows with
// equal order values the first in key order are kept. When the order column is the first primary-key
// column, ascending and BINARY, the tree's key order is the order: the walk
// stops after k accepted entries and nothing is sorted.
//
// plan_topk takes: one ORDER BY item naming a stored, non-VIRTUAL column
// (directly, through a select-list ordinal or alias, optionally under one
// COLLATE), a LIMIT, no GROUP BY, HAVING, JOIN or DISTINCT, no aggregate or
// window function in the select list, a column DEFAULT that is a literal or
// none, and a WHERE that is absent or one comparison (or one BETWEEN) of a
// column with constants that the full table scan tests on the
// stored bytes, with the planner choosing the full scan. LIMIT and OFFSET
// errors are the statement's errors. Anything else is no plan.
//
// The kept rows, in order, go through the general pipeline (which orders
// them again, stably, then applies OFFSET, LIMIT and the select list), so
// names, values and errors are the general path's, ties at the boundary
// included. A key-order walk may pass the OFFSET rows over itself (`skip`):
// its order is the statement's, so they are the rows OFFSET drops.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct TopKPlan {
  std::uint16_t column = 0;            // logical position of the order column
  std::uint64_t k = 0;                 // LIMIT + OFFSET, 0 when LIMIT <= 0
  bool descending = false;
  bool nulls_first = true;
  sql::Collation collation = sql::Collation::Binary;
  bool key_order = false;              // first key column, ascending, BINARY, orderable type
  // With key_order: the first `skip` accepted entries (the OFFSET, set by the
  // caller) count towards k but are neither kept nor decoded.
  std::uint64_t skip = 0;
};

// `where_path`: plan_access_path(table, WHERE, true) when the caller holds it;
// `params`: the run's parameters, which the WHERE is planned under.
Result<std::optional<TopKPlan>, sql::SqlError> plan_topk(const sql::SelectStmt& select,
                                                         const sql::TableSchema& table,
                                                         std::span<const sql::Value> params,
                                                         const plan::AccessPath* where_path = nullptr);

// The kept rows in order (full table width), or the walk's error.
Result<std::vector<Row>, sql::SqlError> execute_topk(const TopKPlan& plan, const sql::TableSchema& table,
                                                     const sql::SelectStmt& select, RunView view);

}  // namespace viduvurar::exec
