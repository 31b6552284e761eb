// The route plan of a SELECT block over one stored table without joins (its
// subqueries already replaced): the routes the executor tries for the block,
// in order, each with the state it was prepared with. plan_table_block builds
// it in one call; run_table_block (dispatch.hpp) runs it and EXPLAIN prints
// from it, so both read the same choice.
//
// Routes, in the order they are tried:
//   CountStar         COUNT(*) alone, no WHERE: the table's entry count
//   FusedScan         projection, one-row and grouped aggregate, DISTINCT
//                     stages (fused_paths.hpp); they may decline at run time
//   IndexOrderedWalk  ORDER BY an indexed column LIMIT n without WHERE: the
//                     index walked and stopped after LIMIT + OFFSET rows,
//                     taken when it pays against the table's entry count
//   BackwardWalk      ORDER BY one column LIMIT n over a key order walked
//                     (backwards) and stopped early; a walk of a whole index
//                     only when it pays
//   InvertedKeyWalk   ORDER BY the primary key LIMIT n over a WHERE a GIN
//                     index narrows: the candidates' rows fetched in key
//                     order until enough pass (inverted_key_walk.hpp);
//                     declines inside a write transaction with queued
//                     inverted entries
//   TopK              the fused scan+filter+sort+limit
//   AnnTopK           the ANN index; taken on a read snapshot without an
//                     overlay whose catalog has a state registry
//   VectorTopK        the exact streaming distance top-k
//   FullTextStages    the ranked full-text top-k and the index-only stage;
//                     they may decline at run time
//   Scan              the general scan (under the scan limit when the block
//                     has one) and the pipeline; always answers
//   Refused           a planner's error, raised when the run reaches it
// Invariants: `routes` is non-empty, its order is the order above, and it
// ends with a route that always answers (CountStar, TopK, Scan) or with
// Refused, and holds no other of those four; every route
// it holds has its prepared state set (`ordered_walk` and `ordered_needed`,
// `backward`, `inverted_walk`, `topk`, `ann`, `vector_topk`, `refusal`). A planner's error is
// kept, never returned by plan_table_block, so a route before it that
// answers at run time gives the statement's result as the routes it
// precedes never ran. A route left out of `routes` does not apply to the
// block whatever the data. Plans hold values of this execution only (LIMIT,
// OFFSET and parameter values): one is built per run of the block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/ann/ann_topk.hpp"
#include "sql/exec/scan/inverted_key_walk.hpp"
#include "sql/exec/plan_options.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/topk.hpp"
#include "sql/exec/select/vector_topk.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

enum class TableRoute : std::uint8_t {
  CountStar,
  FusedScan,
  IndexOrderedWalk,
  BackwardWalk,
  InvertedKeyWalk,
  TopK,
  AnnTopK,
  VectorTopK,
  FullTextStages,
  Scan,
  Refused,
};

// The route's name as plan dumps and tests print it.
std::string_view table_route_name(TableRoute route) noexcept;

struct TableBlockPlan {
  std::vector<TableRoute> routes;
  std::uint64_t skip = 0;  // the OFFSET rows a walk in the statement's order may pass over itself
  std::optional<plan::IndexScan> ordered_walk;
  std::uint64_t ordered_needed = 0;
  std::optional<BackwardWalk> backward;
  std::optional<InvertedKeyWalk> inverted_walk;
  // The WHERE's access path (inverted paths allowed), widened where a REAL
  // column is walked in the ORDER BY's value order.
  plan::AccessPath where_path;
  std::optional<TopKPlan> topk;
  std::optional<AnnTopkPlan> ann;
  std::optional<VectorTopKPlan> vector_topk;
  std::optional<sql::SqlError> refusal;
  TableRoute refused_by = TableRoute::Refused;  // the planner that refused (TopK, AnnTopK or VectorTopK)
};

// `on_snapshot`: the block runs on a read snapshot (the ANN index is planned
// only there). `cancel` is the statement's token (the ANN planner reads it);
// `params` the run's parameters, which the access paths are planned under;
// `options` the run's plan options (an ANN top-k's exact mode).
TableBlockPlan plan_table_block(const sql::SelectStmt& block, const sql::TableSchema& table, bool on_snapshot,
                                const CancelToken* cancel, std::span<const sql::Value> params,
                                PlanOptions options);

}  // namespace viduvurar::exec
