#include "sql/exec/compiled_select/select_plan.hpp"

#include <algorithm>

#include "sql/catalog/lookup.hpp"
#include "sql/exec/compiled_select/plan_cacheability.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/join/source_filters.hpp"
#include "sql/exec/join/streamed_join.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

bool is_cacheable_base_table(const catalog::Catalog& catalog, std::string_view name) {
  const std::string lowered = sql::ascii_lower(name);
  if (catalog::find_view(catalog, lowered) || catalog::find_matview(catalog, lowered)) return false;
  const sql::TableSchema* t = catalog::find_table(catalog, lowered);
  return t != nullptr && table_columns_plan_cacheable(catalog, t->columns);
}

bool select_list_has_window(const sql::SelectStmt& b) {
  for (const sql::SelectItem& item : b.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && plan::expr_contains_window_function(**item.expr)) return true;
  return false;
}

// A plain block without any FROM item or subquery: it reads no table, so
// computing it costs no more than finding its kept result would.
bool reads_no_table(const sql::SelectQuery& query) {
  if (!query.ctes.empty() || query.recursive) return false;
  const sql::SelectStmt* b = query.body.as<sql::SelectStmt>();
  return b != nullptr && b->from.empty() && !b->from_subquery && !b->from_args && !b->from_json_table &&
         b->joins.empty() && !query_has_subquery(*b);
}

// Whether a join source's pushed filter gives, or with some parameter
// values may give, a primary-key path (source_filter_path).
bool right_filter_may_give_key_path(const sql::TableSchema& table, const sql::Expr& filter) {
  if (!std::holds_alternative<plan::FullScan>(source_filter_path(table, &filter, false, {}))) return true;
  if (!plan::expr_contains_parameter(filter)) return false;
  for (const std::uint16_t c : plan::referenced_columns(filter, table))
    if (std::find(table.primary_key.begin(), table.primary_key.end(), c) != table.primary_key.end()) return true;
  return false;
}

}  // namespace

std::optional<JoinPlan> compile_join_plan(const catalog::Catalog& catalog, const sql::SelectStmt& block) {
  for (const sql::JoinClause& j : block.joins)
    if (j.table.args || j.subquery) return std::nullopt;
  if (block.from_subquery || block.from_args || block.from_json_table) return std::nullopt;
  if (!is_cacheable_base_table(catalog, block.from)) return std::nullopt;
  for (const sql::JoinClause& j : block.joins)
    if (!is_cacheable_base_table(catalog, j.table.name)) return std::nullopt;
  auto sources = resolve_join_sources(catalog, block);
  if (!sources.ok()) return std::nullopt;
  // A chain with a true cross product streams it on the general path; a
  // plan would hold the product whole.
  if (streamed_join_start(block.joins, *sources)) return std::nullopt;
  std::optional<JoinColumnPlan> prepared = prepare_join(block, *sources);
  if (!prepared) return std::nullopt;
  std::vector<std::optional<sql::Expr>> filters = source_filters(block, *sources);
  // The kept inputs are read whole; a JOIN table whose own WHERE conjuncts
  // give it a primary-key path is read by that path on the general chain
  // (the path EXPLAIN names), so such a chain keeps no join part. With a
  // parameter the path is the run's: one that may bound a key column counts.
  for (std::size_t s = 1; s < filters.size(); ++s)
    if (filters[s] && right_filter_may_give_key_path(*(*sources)[s].table, *filters[s])) return std::nullopt;
  plan_key_counts(*prepared, block.joins, *sources, filters);
  JoinPlan p;
  for (const JoinSource& s : *sources) {
    p.source_names.push_back(sql::ascii_lower(s.table->name));
    p.sources.push_back(*s.table);
  }
  p.source_columns = prepared->per_source_columns;
  p.counted_by = prepared->counted_by;
  p.probes = plan_probe_joins(block.joins, *sources);
  p.kept_columns = prepared->output_columns;
  OutputColumns layout = concat_source_columns(std::span(*sources).first(1));
  std::size_t left = (*sources)[0].table->columns.size();
  for (std::size_t i = 0; i < block.joins.size(); ++i) {
    sql::append_qualified_columns(layout, (*sources)[i + 1].qualifier, *(*sources)[i + 1].table);
    p.join_keys.push_back(extract_join_keys(block.joins[i], layout, left));
    left += (*sources)[i + 1].table->columns.size();
  }
  // The FROM table's own WHERE conjuncts drive it: a primary-key point when
  // they are exactly its key equalities, else a filter (and key path) at
  // every run. The right tables stay whole so their inputs can be kept.
  if (filters[0]) {
    sql::SelectStmt keys_only;
    keys_only.where_clause = sql::Box<sql::Expr>(sql::Expr(*filters[0]));
    if (std::optional<std::vector<plan::KeyItem>> key = plan::plan_pk_point_lookup(keys_only, p.sources[0]))
      p.driving_key = key_terms_of(*key);
    p.driving_filter = std::move(filters[0]);
  }
  p.shape = prepare_join_run_shape(p, block);
  return p;
}

void SelectPlan::prepare_parts(const catalog::Catalog& catalog, const sql::SelectQuery& query) const {
  {
    CacheabilityScope scope{catalog, {}, {}};
    result_cache_on = !reads_no_table(query) && with_query_is_plan_cacheable(scope, query);
  }
  if (!query.ctes.empty() || query.recursive) return;
  if (const sql::SelectStmt* b = query.body.as<sql::SelectStmt>()) {
    if (select_list_has_window(*b) || query_has_subquery(*b)) return;
    if (!b->joins.empty()) {
      if (std::optional<JoinPlan> j = compile_join_plan(catalog, *b))
        join = std::make_shared<const JoinPlan>(std::move(*j));
    } else {
      scan = compile_scan_plan(catalog, *b);
    }
  } else if (const sql::CompoundSelect* c = query.body.as<sql::CompoundSelect>()) {
    compound = compile_compound_plan(catalog, *c);
  }
}

std::shared_ptr<const SelectPlan> compile_select_plan(const catalog::Catalog& catalog, const sql::SelectQuery& query,
                                                      bool defer_parts) {
  if (query.body.as<sql::InsertStmt>() || query.body.as<sql::UpdateStmt>() || query.body.as<sql::DeleteStmt>())
    return nullptr;
  auto plan = std::make_shared<SelectPlan>();
  if (defer_parts)
    plan->parts_deferred = true;
  else
    plan->prepare_parts(catalog, query);
  return plan;
}

Result<BodyResult, sql::SqlError> SelectPlan::execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::Statement& statement,
                                                      std::span<const sql::Value> parameters) const {
  const auto* query = statement.as<sql::SelectQuery>();
  if (!query) return Err{sql::SqlError::unsupported("CompiledSelect received non-SELECT statement")};
  return run_read_query(RunView(txn, parameters), catalog, *query);
}

Result<QueryResult, sql::SqlError> SelectPlan::execute_read(storage::ReadTxn& snapshot,
                                                            const catalog::Catalog& catalog,
                                                            const sql::Statement& statement,
                                                            std::span<const sql::Value> parameters,
                                                            std::string_view zone, PlanOptions options) const {
  const auto* query = statement.as<sql::SelectQuery>();
  if (!query) return Err{sql::SqlError::unsupported("CompiledSelect received non-SELECT statement")};
  const std::uint64_t generation = snapshot.generation();
  // A text run once prepares no part and keeps no copy of its result.
  const bool again = runs.fetch_add(1, std::memory_order_relaxed) != 0;
  if (parts_deferred && again) {
    prepare_parts(catalog, *query);
    parts_deferred = false;
  }
  const bool cached = result_cache_on && options.uses_result_cache();
  if (cached) {
    if (std::optional<QueryResult> hit = lookup_select_result(result_cache, generation, parameters, zone))
      return std::move(*hit);
  }
  QueryResult out;
  if (scan) {
    out = VIDU_TRY(execute_cached_scan(*scan, snapshot, *query->body.as<sql::SelectStmt>(), trivial_pages, parameters));
  } else if (compound) {
    out = VIDU_TRY(execute_cached_compound(*compound, compound_inputs, snapshot));
  } else if (join) {
    const sql::SelectStmt* block = query->body.as<sql::SelectStmt>();
    VIDU_ASSERT(block != nullptr, "a join part belongs to a single SELECT block");
    out = VIDU_TRY(execute_cached_join(*join, join_inputs, snapshot, *block, parameters));
  } else {
    const SharedNameMap named;
    ViewSelectRunner runner(RunView(snapshot, parameters, options), catalog);
    out = VIDU_TRY(execute_with(runner, *query, named));
  }
  if (cached) cache_select_result(result_cache, generation, parameters, zone, out);
  return out;
}

}  // namespace viduvurar::exec
