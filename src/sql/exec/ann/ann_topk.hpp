// ANN top-k: the approximate answer to a single-table SELECT ordered by a
// vector distance with a LIMIT, through the table column's cached (or
// loaded, or freshly built) AnnIndex.
//
// AnnTopkPlan is made per execution by plan_ann_topk (select/ann_plan.hpp)
// from the statement and its parameters: the query vector, LIMIT and OFFSET
// and the pushed-down attribute filters are values, so a plan is never kept
// in a statement cache or a compiled SELECT. Its mode comes from the run's
// plan options (exec/plan_options.hpp): approximate (the index's search) or
// exact (every point the attribute filters admit measured), and EXPLAIN
// prints it.
//
// run_ann_topk, in a read snapshot without an overlay:
//   - takes the usable cache entry, else loads the persisted record or
//     builds from a scan (ann_load.hpp); no entry (no row has a vector)
//     gives no rows;
//   - turns each attribute filter's collated keys into the entry's codes
//     (a filter none of whose keys an indexed row carries admits no indexed
//     row);
//   - searches for want = LIMIT + OFFSET neighbours (exactly in the exact
//     mode), reads each hit's row by its key (a row gone since
//     the build is skipped), tests the residual,
//     and asks again with twice as many while fewer than want rows qualify,
//     the search was not exhausted and the index has more points;
//   - scans the rows whose key lies above the entry's covered bound (appended
//     since the build) exactly; on the first attempt more than 2048 such
//     rows, or more than a quarter of the index, drop the entry and the
//     second attempt rebuilds it (there is never a third);
//   - sorts the candidates by (distance total order, row id), cuts OFFSET
//     and LIMIT and projects the select list.
// A row filter keeps a row unless its value is NULL, INTEGER 0 or BOOLEAN
// false. The token is read before and after each search, every 256 hits,
// every 256 vector components of the tail, in the sort and the projection.
// With a row sink (plan options' ann_rows) and the distance in the select
// list, the kept rows go to the sink instead of the projection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/error.hpp"
#include "sql/exec/ann_row_sink.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"
#include "vector/ann_index.hpp"

namespace viduvurar::exec {

// One pushed-down conjunct: the allowed values of filter attribute
// `attribute` (a position in filter_columns) as collated key bytes.
struct AnnAttributeFilter {
  std::uint64_t attribute = 0;
  std::set<std::string> allowed_keys;
};

struct AnnTopkPlan {
  std::optional<sql::Expr> residual;  // the conjuncts not pushed down, AND-folded left-deep
  std::vector<float> query;
  std::vector<std::uint16_t> filter_columns;  // table positions, index order
  std::vector<AnnAttributeFilter> attribute_filters;
  std::uint64_t vector_column = 0;
  std::uint64_t limit = 1;
  std::uint64_t offset = 0;
  std::uint16_t dimension = 0;
  vector::DistanceMetric metric = vector::DistanceMetric::L2;
  // Every point the attribute filters admit is measured
  // (AnnIndex::search_exact) instead of the index's search: the exact answer
  // from the cached vectors, one pass over them.
  bool exact = false;
  AnnRowSink* sink = nullptr;  // the run's plan options' ann_rows
};

Result<QueryResult, sql::SqlError> run_ann_topk(const AnnTopkPlan& plan, storage::ReadTxn& snapshot,
                                                catalog::StateRegistry& registry, const sql::SelectStmt& select,
                                                const sql::TableSchema& table, std::span<const sql::Value> params);

}  // namespace viduvurar::exec
