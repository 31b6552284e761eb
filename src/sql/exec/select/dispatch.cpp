#include "sql/exec/select/dispatch.hpp"

#include "sql/exec/select/correlation_analysis.hpp"

#include <fmt/format.h>

#include "common/panic.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/aggregate/select_items.hpp"
#include "sql/exec/ann/ann_topk.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/ann_plan.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/select/correlation_analysis.hpp"
#include "sql/exec/select/count_star.hpp"
#include "sql/exec/select/derived_tables.hpp"
#include "sql/exec/select/fused_paths.hpp"
#include "sql/exec/select/index_only.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/exec/select/semijoin_scan.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/select/table_function_rewrite.hpp"
#include "sql/exec/select/table_route.hpp"
#include "sql/exec/select/topk.hpp"
#include "sql/exec/select/vector_topk.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/plan/planner.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

namespace {

Result<void, sql::SqlError> refuse_join_table_functions(const sql::SelectStmt& s) {
  for (const sql::JoinClause& j : s.joins)
    if (j.table.args)
      return Err{sql::SqlError::unsupported(fmt::format("table function on the right side of JOIN: {}", j.table.name))};
  return {};
}

bool has_lateral_join(const sql::SelectStmt& s) {
  for (const sql::JoinClause& j : s.joins)
    if (j.subquery && (*j.subquery)->lateral) return true;
  return false;
}

bool has_join_subquery(const sql::SelectStmt& s) {
  for (const sql::JoinClause& j : s.joins)
    if (j.subquery) return true;
  return false;
}

// Whether a block without FROM needs the general pipeline: it aggregates,
// groups, orders or calls a window function. Its list then runs over the one
// row of no values like any other block's (SELECT count(*) is 1, SELECT 1
// ORDER BY 1 one row). `*` and an aggregate in WHERE stay with the plain
// path, which refuses them by name.
bool fromless_needs_pipeline(const sql::SelectStmt& s) {
  bool any = !s.group_by.empty() || s.having || !s.order_by.empty();
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr) return false;
    any = any || sql::expr_contains_aggregate(**item.expr, true);
  }
  return any && !(s.where_clause && sql::expr_contains_aggregate(**s.where_clause, false));
}

Result<QueryResult, sql::SqlError> run_fromless_block(const sql::SelectStmt& s, std::span<const sql::Value> params,
                                                      const CancelToken* cancel) {
  if (!fromless_needs_pipeline(s)) return run_select_without_from(s, params, cancel);
  PipelineInput in;
  in.stmt = &s;
  in.params = params;
  in.cancel = cancel;
  std::vector<Row> one(1);
  return run_select_pipeline(std::move(one), in);
}

// A block without FROM: its subqueries (which can read no row of this
// block) are evaluated once, then the list runs over one row of no values.
Result<QueryResult, sql::SqlError> run_fromless(const sql::SelectStmt& s, SubqueryRunner& runner,
                                                const CancelToken* cancel) {
  const std::span<const sql::Value> params = runner.parameters();
  if (!query_has_subquery(s)) return run_fromless_block(s, params, cancel);
  if (limit_is_zero(s, params)) {
    // No row is returned, so no subquery runs, whatever the WHERE says: an
    // item that holds one keeps its name over a NULL.
    sql::SelectStmt named_only = s;
    named_only.where_clause.reset();
    named_only.having.reset();
    const std::vector<std::string> names = select_item_names(s.columns);
    const sql::Expr null{sql::ex::Literal{sql::Value::null()}};
    for (std::size_t i = 0; i < named_only.columns.size(); ++i) {
      sql::SelectItem& item = named_only.columns[i];
      if (item.kind != sql::SelectItem::Kind::Expr || !sql::contains_subquery(**item.expr)) continue;
      item.alias = names[i];
      item.expr = sql::Box<sql::Expr>(null);
    }
    for (sql::OrderByItem& o : named_only.order_by)
      if (sql::contains_subquery(*o.expr)) o.expr = sql::Box<sql::Expr>(null);
    return run_fromless_block(named_only, params, cancel);
  }
  if (block_reads_outer_qualifier(s)) return Err{sql::SqlError::unsupported("correlated subqueries")};
  const sql::SelectStmt rewritten = VIDU_TRY(rewrite_select_subqueries(s, runner));
  return run_fromless_block(rewritten, params, cancel);
}

// The block with only the WHERE conjuncts that hold subqueries (the scan
// applied the others).
sql::SelectStmt without_plain_where(const sql::SelectStmt& s, const SubquerySplit& split) {
  sql::SelectStmt rest = s;
  if (split.with_subqueries) rest.where_clause = sql::Box<sql::Expr>(*split.with_subqueries);
  else rest.where_clause.reset();
  return rest;
}

// The decorrelated subquery conjuncts of the WHERE filter the stored rows
// during the walk, after its plain conjuncts; none when the first subquery
// conjunct is not one or the plain ones give the table an access path.
StageResult semijoin_select(RunView view, const catalog::Catalog& catalog,
                            const SharedNameMap& named, const sql::SelectStmt& s,
                            const sql::TableSchema& table,
                            const SubquerySplit& split, SubqueryRunner& runner,
                            const CancelToken* cancel) {
  using Out = std::optional<QueryResult>;
  if (!split.with_subqueries) return Out();
  // Plain conjuncts that give an access path keep the table scan.
  const sql::Expr* plain = split.plain ? &*split.plain : nullptr;
  if (plain && !std::holds_alternative<plan::FullScan>(
                   plan::plan_access_path(table, plain, false, view.params)))
    return Out();
  const DecorrelationContext ctx{catalog, named, runner, cancel};
  const NamedColumns outer{eval::to_ascii_lowercase(s.from_alias ? *s.from_alias : s.from), table.columns};
  std::optional<SemijoinScan> scanned = VIDU_TRY(semijoin_scan(view, table, ctx, outer, plain, *split.with_subqueries));
  if (!scanned) return Out();
  sql::SelectStmt rest = s;
  if (scanned->rest) rest.where_clause = sql::Box<sql::Expr>(std::move(*scanned->rest));
  else rest.where_clause.reset();
  return Out(VIDU_TRY(apply_correlated_filter(rest, std::move(scanned->rows), table.columns, runner, cancel)));
}

using ScopeRef = std::shared_ptr<const eval::ColumnScope>;

// The table's rows through the general scan, under the scan limit when the
// block has one (its OFFSET then passed over by the scan when it may be).
// One column scope of the table serves the scan's plans, its filter and the
// pipeline: `scan(bound, skip, scope)`.
template <class Scan>
Result<QueryResult, sql::SqlError> run_scanned_rows(const sql::SelectStmt& s, const sql::TableSchema& table,
                                                    const plan::AccessPath& where_path, std::uint64_t skip,
                                                    std::span<const sql::Value> params, const CancelToken* cancel,
                                                    Scan&& scan) {
  const std::optional<std::uint64_t> bound = scan_limit_for_block(s, table, params, &where_path);
  if (!bound) skip = 0;
  const auto scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  TableRows input = VIDU_TRY(scan(bound, skip, scope));
  VIDU_ASSERT(skip == 0 || input.where_applied || !s.where_clause, "a scan that skips rows applies the WHERE");
  // Under the scan limit the scan walks the statement's order, equal values
  // in the order the same walk without a limit gives them to the sort.
  return run_table_rows(std::move(input.rows), input.where_applied, table, s, params, cancel, skip > 0, bound.has_value(),
                        scope.get());
}

// The rows of a walk in the statement's order through the pipeline; the
// walk dropped the first OFFSET rows itself when `offset_applied`.
Result<QueryResult, sql::SqlError> run_walked_rows(ScanOutput walked, bool offset_applied,
                                                   const sql::TableSchema& table, const sql::SelectStmt& block,
                                                   std::span<const sql::Value> params, const CancelToken* cancel) {
  return run_table_rows(std::move(walked.rows), true, table, block, params, cancel, offset_applied, true);
}

// One route of the plan: its answer, or none when it declines at run time
// and the next route is tried.
StageResult run_table_route(RunView view, const catalog::Catalog& catalog, const sql::SelectStmt& block,
                            const sql::TableSchema& table, const TableBlockPlan& plan, TableRoute route,
                            const CancelToken* cancel) {
  using Out = std::optional<QueryResult>;
  const auto entries = [&] { return view.entry_count(table.name); };
  switch (route) {
    case TableRoute::CountStar:
      return count_star_shortcut(block, view, table.name);
    case TableRoute::FusedScan:
      return run_fused_paths(view, block, table);
    case TableRoute::IndexOrderedWalk: {
      // The walk of the index stopped after LIMIT + OFFSET rows, the first
      // `skip` of them passed over, instead of the top-k over every row.
      if (!ordered_walk_pays(plan.ordered_needed, entries())) return Out();
      ScanOutput out = VIDU_TRY(scan_with_block_plans(table, block, cancel, [&](const ScanFilterPlan* plans) {
        return scan_index_keys(view, table, nullptr, {}, plan.ordered_needed,
                               plan::AccessPath{*plan.ordered_walk}, plans, plan.skip);
      }));
      return Out(VIDU_TRY(run_walked_rows(std::move(out), plan.skip > 0, table, block, view.params, cancel)));
    }
    case TableRoute::BackwardWalk: {
      // The rows come in the order the pipeline's sort gives them; over a
      // column of distinct values (or of twins only), and in a forward
      // walk, the walk drops the first `skip` rows itself.
      const BackwardWalk& walk = *plan.backward;
      if (walk.whole_index && !ordered_walk_pays(walk.needed, entries())) return Out();
      const std::uint64_t skipped = walk.distinct_values || walk.twins_only || walk.forward ? plan.skip : 0;
      BackwardScan backward{walk.path, walk.column, walk.needed,  walk.distinct_values,
                            skipped,   nullptr,     walk.forward, walk.ties_by_primary_key};
      backward.twins_only = walk.twins_only;
      const sql::Expr* where = block.where_clause ? block.where_clause->get() : nullptr;
      ScanOutput out = VIDU_TRY(scan_with_block_plans(table, block, cancel, [&](const ScanFilterPlan* plans) {
        backward.plans = plans;
        return scan_backward(view, table, where, view.params, backward);
      }));
      return Out(VIDU_TRY(run_walked_rows(std::move(out), skipped > 0, table, block, view.params, cancel)));
    }
    case TableRoute::InvertedKeyWalk: {
      // The candidates' rows come in the ORDER BY's order, each row once.
      std::optional<ScanOutput> walked;
      ScanOutput out = VIDU_TRY(scan_with_block_plans(table, block, cancel, [&](const ScanFilterPlan* plans)
                                                          -> Result<ScanOutput, sql::SqlError> {
        walked = VIDU_TRY(scan_inverted_key_walk(view, table, **block.where_clause, *plan.inverted_walk, plans,
                                                  view.params));
        return walked ? std::move(*walked) : ScanOutput{};
      }));
      if (!walked) return Out();
      return Out(VIDU_TRY(run_walked_rows(std::move(out), false, table, block, view.params, cancel)));
    }
    case TableRoute::TopK: {
      // The ascending top-k that walks the key order passes its first
      // `skip` accepted entries over.
      TopKPlan topk = *plan.topk;
      if (topk.key_order) topk.skip = plan.skip;
      std::vector<Row> rows = VIDU_TRY(execute_topk(topk, table, block, view));
      return Out(VIDU_TRY(run_table_rows(std::move(rows), true, table, block, view.params, cancel, topk.skip > 0)));
    }
    case TableRoute::AnnTopK: {
      // An overlaid snapshot and the write transaction take the exact path.
      storage::ReadTxn* snapshot = view.snapshot();
      if (!snapshot || snapshot->has_overlay() || !catalog.state_registry) return Out();
      return Out(VIDU_TRY(run_ann_topk(*plan.ann, *snapshot, *catalog.state_registry, block, table, view.params)));
    }
    case TableRoute::VectorTopK:
      return run_vector_topk(*plan.vector_topk, table, block, view);
    case TableRoute::FullTextStages:
      return select_full_text_stages(view, table, block);
    case TableRoute::Scan:
      return Out(VIDU_TRY(run_scanned_rows(
          block, table, plan.where_path, plan.skip, view.params, cancel,
          [&](std::optional<std::uint64_t> bound, std::uint64_t passed, const ScopeRef& scope) {
            return scan_select_table(view, table, block, bound, passed, &plan.where_path, scope);
          })));
    case TableRoute::Refused:
      return Err{*plan.refusal};
  }
  return Out();
}

}  // namespace

Result<QueryResult, sql::SqlError> run_table_block(RunView view, const catalog::Catalog& catalog,
                                                   const sql::SelectStmt& block, const sql::TableSchema& table,
                                                   const TableBlockPlan& plan, const CancelToken* cancel) {
  for (const TableRoute route : plan.routes)
    if (auto answered = VIDU_TRY(run_table_route(view, catalog, block, table, plan, route, cancel)))
      return std::move(*answered);
  panic("a table block's last route declined");
}

namespace {

// A block over one stored table (with its JOINs, when it has them).
Result<QueryResult, sql::SqlError> read_base_table(RunView view, const catalog::Catalog& catalog,
                                                   const sql::SelectStmt& s, const SharedNameMap& named,
                                                   const sql::TableSchema& table, const CancelToken* cancel) {
  // LIMIT 0: the block runs over no rows, and its subqueries never run.
  if (limit_is_zero(s, view.params))
    return s.joins.empty() ? run_table_rows({}, true, table, s, view.params, cancel) : execute_join_select(view, catalog, s);
  std::optional<sql::SelectStmt> rewritten;
  if (query_has_subquery(s)) {
    if (s.joins.empty()) {
      if (VIDU_TRY(block_has_correlated_subquery(catalog, named, s, table))) {
        // The WHERE conjuncts without subqueries go into the scan.
        const SubquerySplit split = s.where_clause ? split_subquery_conjuncts(**s.where_clause) : SubquerySplit{};
        const sql::Expr* plain = split.plain ? &*split.plain : nullptr;
        ViewSubqueries runner(view, catalog, named);
        if (auto r = VIDU_TRY(semijoin_select(view, catalog, named, s, table, split, runner, cancel)))
          return std::move(*r);
        ScanOutput all =
            VIDU_TRY(scan_with_correlated_plans(table, s, cancel, [&](const ScanFilterPlan* plans) {
              return scan_index_keys(
                  view, table, plain, view.params, std::nullopt,
                  plan::plan_access_path(table, plain, false, view.params), plans);
            }));
        const sql::SelectStmt rest = all.filter_applied ? without_plain_where(s, split) : s;
        return apply_correlated_filter(rest, std::move(all.rows), table.columns, runner, cancel);
      }
    } else {
      if (auto r = VIDU_TRY(select_joined_with_correlation(view, catalog, s, named))) return std::move(*r);
    }
    ViewSubqueries runner(view, catalog, named);
    rewritten = VIDU_TRY(rewrite_select_subqueries(s, runner));
  }
  const sql::SelectStmt& block = rewritten ? *rewritten : s;
  if (!block.joins.empty()) return execute_join_select(view, catalog, block);
  const TableBlockPlan plan =
      plan_table_block(block, table, view.snapshot() != nullptr, cancel, view.params, view.plan_options);
  return run_table_block(view, catalog, block, table, plan, cancel);
}

// The FROM shapes tested first: no FROM, LATERAL, derived tables (a table
// function or JSON_TABLE is rewritten before them). None when the block goes
// on.
template <class Runner, class Derived>
StageResult front_paths(const sql::SelectStmt& s, Runner& runner,
                        const CancelToken* cancel, Derived&& derived) {
  using Out = std::optional<QueryResult>;
  VIDU_TRY(refuse_join_table_functions(s));
  if (s.from.empty() && !s.from_subquery) return Out(VIDU_TRY(run_fromless(s, runner, cancel)));
  if (has_lateral_join(s) || (s.from_subquery && (*s.from_subquery)->lateral && !s.joins.empty()))
    return Out(VIDU_TRY(correlated_apply(s, runner, cancel)));
  if (has_join_subquery(s) || s.from_subquery) return Out(VIDU_TRY(derived()));
  return Out();
}

// Whether a block rewritten over a table function's rows would go straight
// to select_from_named_result (no join, no FROM subquery): then it is run over
// the rows themselves, which no other reader of the statement sees.
bool runs_over_function_rows_alone(const sql::SelectStmt& s) { return s.joins.empty() && !s.from_subquery; }

// The steps before a view or a stored table: a table function or JSON_TABLE
// source, derived tables without rows, the FROM shapes of front_paths, and a
// FROM or JOIN naming a named result. None when the block goes on to views
// and tables.
StageResult select_front(RunView view, const catalog::Catalog& catalog, const sql::SelectStmt& s,
                         const SharedNameMap& named, const CancelToken* cancel) {
  using Out = std::optional<QueryResult>;
  if (s.from_args || s.from_json_table) {
    VIDU_TRY(refuse_join_table_functions(s));
    ViewSubqueries runner(view, catalog, named);
    if (auto rw = VIDU_TRY(rewrite_table_function_source(catalog, s, named, runner, view.params, cancel))) {
      if (rw->answered) return Out(std::move(*rw->answered));
      if (runs_over_function_rows_alone(rw->block)) {
        ViewSubqueries inner(view, catalog, rw->named);
        return Out(VIDU_TRY(
            select_from_named_result(rw->block, *rw->result, std::move(rw->result->rows), inner, cancel)));
      }
      return Out(VIDU_TRY(execute_select(view, catalog, rw->block, rw->named)));
    }
  }
  if (auto zeroed = derived_without_rows(s, view.params)) return Out(VIDU_TRY(execute_select(view, catalog, *zeroed, named)));
  {
    ViewSubqueries runner(view, catalog, named);
    const auto derived = [&] { return execute_with_derived_tables(view, catalog, s, named); };
    if (auto r = VIDU_TRY(front_paths(s, runner, cancel, derived))) return Out(std::move(*r));
  }

  const std::string lowered = eval::to_ascii_lowercase(s.from);
  if (SharedResult found = VIDU_TRY(resolve_named_source(lowered, catalog, named, cancel))) {
    if (!s.joins.empty()) {
      SharedNameMap copy = named;
      copy[lowered] = found;
      return Out(VIDU_TRY(select_with_joined_sources(view, catalog, s, copy)));
    }
    ViewSubqueries runner(view, catalog, named);
    return Out(VIDU_TRY(select_from_named_result(s, *found, runner, cancel)));
  }
  if (!named.empty() && joins_name_named_result(s.joins, named))
    return Out(VIDU_TRY(select_with_joined_sources(view, catalog, s, named)));
  return Out();
}

}  // namespace

Result<QueryResult, sql::SqlError> execute_select(RunView view, const catalog::Catalog& catalog,
                                                  const sql::SelectStmt& s, const SharedNameMap& named) {
  if (counts_hold_subquery(s.limit, s.offset)) {
    sql::SelectStmt counted = s;
    VIDU_TRY(evaluate_count_subqueries(counted.limit, counted.offset, [&](const sql::SelectStmt& block) {
      return execute_select(view, catalog, block, named);
    }));
    return execute_select(view, catalog, counted, named);
  }
  const CancelTokenRef token = view.cancel();
  if (auto r = VIDU_TRY(select_front(view, catalog, s, named, token.get()))) return std::move(*r);
  const std::string lowered = eval::to_ascii_lowercase(s.from);
  if (const catalog::ViewDefinition* v = catalog::find_view(catalog, s.from)) {
    if (auto merged = VIDU_TRY(inline_simple_view(s, catalog, *v, named, view.params))) return execute_select(view, catalog, *merged, named);
    ViewSelectRunner context(view, catalog);
    const IntermediateResult viewed = VIDU_TRY(execute_view(context, *v, view.params, &s));
    if (!s.joins.empty()) {
      SharedNameMap copy = named;
      copy[lowered] = std::make_shared<const IntermediateResult>(viewed);
      return select_with_joined_sources(view, catalog, s, copy);
    }
    ViewSubqueries runner(view, catalog, named);
    return select_from_named_result(s, viewed, runner, token.get());
  }
  if (joins_name_view_or_system_table(s.joins, catalog)) return select_with_joined_sources(view, catalog, s, named);

  const sql::TableSchema* table = catalog::find_table(catalog, s.from);
  if (!table) return Err{sql::SqlError::table_not_found(s.from)};
  return read_base_table(view, catalog, s, named, *table, token.get());
}

}  // namespace viduvurar::exec
