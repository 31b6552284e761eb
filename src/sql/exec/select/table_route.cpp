/*
 * Plans a block by asking the route planners one after another and recording what each success
 * prepared next to the route it pushed. Planning goes on past most routes, because a route may
 * decline when run and a later one must then be ready. COUNT(*) and the fused top-k end the list
 * at once, and a planner's error ends it through refuse. The WHERE's access path is worked out
 * midway, shared with the top-k planner and kept in the plan.
 */
#include "sql/exec/select/table_route.hpp"

#include <utility>

#include "sql/exec/select/ann_plan.hpp"
#include "sql/exec/select/count_star.hpp"
#include "sql/plan/planner.hpp"

namespace viduvurar::exec {

std::string_view table_route_name(TableRoute route) noexcept {
  switch (route) {
    case TableRoute::CountStar: return "count-star";
    case TableRoute::FusedScan: return "fused-scan";
    case TableRoute::IndexOrderedWalk: return "index-ordered-walk";
    case TableRoute::BackwardWalk: return "backward-walk";
    case TableRoute::InvertedKeyWalk: return "inverted-key-walk";
    case TableRoute::TopK: return "top-k";
    case TableRoute::AnnTopK: return "ann-top-k";
    case TableRoute::VectorTopK: return "vector-top-k";
    case TableRoute::FullTextStages: return "full-text-stages";
    case TableRoute::Scan: return "scan";
    case TableRoute::Refused: return "refused";
  }
  return "scan";
}

namespace {

// Ends the route list with a planner's error.
TableBlockPlan& refuse(TableBlockPlan& out, TableRoute planner, sql::SqlError error) {
  // Routes pushed earlier stay in front of Refused, so one of them can still answer before the
  // error is reached.
  out.refusal = std::move(error);
  out.refused_by = planner;
  out.routes.push_back(TableRoute::Refused);
  return out;
}

}  // namespace

TableBlockPlan plan_table_block(const sql::SelectStmt& block, const sql::TableSchema& table, bool on_snapshot,
                                const CancelToken* cancel, std::span<const sql::Value> params,
                                PlanOptions options) {
  TableBlockPlan out;
  if (count_star_qualifies(block)) {
    out.routes.push_back(TableRoute::CountStar);
    return out;
  }
  out.routes.push_back(TableRoute::FusedScan);
  out.skip = offset_rows_to_skip(block, table, params);
  // The route needs both an index giving the order and a known row count; when either is missing,
  // neither field is set.
  if (std::optional<plan::IndexScan> walk = ordered_index_walk(block, table))
    if (const std::optional<std::uint64_t> needed = rows_needed(block, params)) {
      out.ordered_walk = std::move(walk);
      out.ordered_needed = *needed;
      out.routes.push_back(TableRoute::IndexOrderedWalk);
    }
  if (std::optional<BackwardWalk> walk = plan_backward_walk(block, table, params)) {
    out.backward = std::move(walk);
    out.routes.push_back(TableRoute::BackwardWalk);
  }
  if (std::optional<InvertedKeyWalk> walk = plan_inverted_key_walk(block, table, params)) {
    out.inverted_walk = std::move(walk);
    out.routes.push_back(TableRoute::InvertedKeyWalk);
  }
  const sql::Expr* where = block.where_clause ? block.where_clause->get() : nullptr;
  // With no WHERE the condition is null, and a path is still planned. It must be ready before
  // widen_real_order_walk, which may alter it, and before plan_topk, which reads it through a
  // pointer instead of planning the WHERE again.
  out.where_path = plan::plan_access_path(table, where, true, params,
                                          select_path_options(block, table));
  // A REAL column walked in the ORDER BY's value order stops early where a
  // top-k would read the whole prefix.
  if (!widen_real_order_walk(block, table, params, out.where_path)) {
    auto topk = plan_topk(block, table, params, &out.where_path);
    if (!topk.ok()) return refuse(out, TableRoute::TopK, std::move(topk).error());
    if (*topk) {
      out.topk = std::move(*topk);
      out.routes.push_back(TableRoute::TopK);
      return out;
    }
    if (on_snapshot) {
      auto ann = plan_ann_topk(block, table, params, cancel);
      if (!ann.ok()) return refuse(out, TableRoute::AnnTopK, std::move(ann).error());
      if (*ann) {
        (*ann)->exact = options.exact_ann;
        (*ann)->sink = options.ann_rows;
        out.ann = std::move(*ann);
        out.routes.push_back(TableRoute::AnnTopK);
      }
    }
    // Planned even when an ANN plan was just pushed, so the exact top-k stands behind it.
    auto vector_topk = plan_vector_topk(block, table, params);
    if (!vector_topk.ok()) return refuse(out, TableRoute::VectorTopK, std::move(vector_topk).error());
    if (*vector_topk) {
      out.vector_topk = std::move(*vector_topk);
      out.routes.push_back(TableRoute::VectorTopK);
    }
    out.routes.push_back(TableRoute::FullTextStages);
  }
  // When the REAL order walk was widened, this directly follows the early walks, with the top-k,
  // vector and full-text routes left out.
  out.routes.push_back(TableRoute::Scan);
  return out;
}

}  // namespace viduvurar::exec
