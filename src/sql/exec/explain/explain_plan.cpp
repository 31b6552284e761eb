#include "sql/exec/explain/explain_plan.hpp"

#include <fmt/format.h>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/exec/explain/access_text.hpp"
#include "sql/exec/join/covering_source.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/join/source_filters.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/select/table_route.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/planner.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

bool is_cte(const std::vector<std::string>& names, std::string_view lowered) {
  for (const std::string& n : names)
    if (sql::ascii_lower(n) == lowered) return true;
  return false;
}

Result<std::string, sql::SqlError> access_line(ExplainContext& ctx, const sql::TableSchema& table,
                                               const std::string& lowered, const std::optional<std::string>& alias,
                                               const sql::Expr* predicate, const plan::PathOptions& options = {}) {
  const plan::AccessPath path =
      plan::plan_access_path(table, predicate, false, ctx.params, options);
  const std::optional<std::uint64_t> rows = VIDU_TRY(table_row_count(ctx.view, ctx.catalog, lowered));
  return describe_access_path(lowered, alias, path, table, rows);
}

// The primary-key path a joined table's own WHERE conjuncts give it (the
// join reads it so), else none.
const sql::Expr* key_path_filter(const std::vector<std::optional<sql::Expr>>& filters, std::size_t source,
                                 const sql::TableSchema& table, std::span<const sql::Value> params) {
  if (source >= filters.size() || !filters[source]) return nullptr;
  const sql::Expr* f = &*filters[source];
  return std::holds_alternative<plan::FullScan>(source_filter_path(table, f, false, params)) ? nullptr : f;
}

// The line of a join source read from one index's entries alone.
Result<std::string, sql::SqlError> covering_walk_line(ExplainContext& ctx, const sql::TableSchema& table,
                                                      const std::string& lowered,
                                                      const std::optional<std::string>& alias,
                                                      const sql::IndexSchema& index) {
  plan::IndexScan walk;
  walk.index_name = index.name;
  const std::optional<std::uint64_t> rows = VIDU_TRY(table_row_count(ctx.view, ctx.catalog, lowered));
  return describe_access_path(lowered, alias, plan::AccessPath{std::move(walk)}, table, rows) + " COVERING";
}

// The index whose entries count the rows of the join source (a JOIN
// clause's table, `source` > 0) per key, when the plan counts them.
const sql::IndexSchema* counting_index(const JoinColumnPlan* plan, const sql::TableSchema& table,
                                       std::size_t source) {
  if (!plan || source == 0 || source > plan->counted_by.size() || !plan->counted_by[source - 1]) return nullptr;
  return &table.indexes[*plan->counted_by[source - 1]];
}

// The line of a join source: the index its rows are counted by, or the
// index a source read whole is read from when its entries hold what the
// join reads of it (covering_source.hpp), else its access path.
Result<std::string, sql::SqlError> join_source_line(ExplainContext& ctx, const sql::TableSchema& table,
                                                    const std::string& lowered,
                                                    const std::optional<std::string>& alias,
                                                    const std::vector<std::optional<sql::Expr>>& filters,
                                                    std::size_t source, const JoinColumnPlan* plan) {
  if (const sql::IndexSchema* counting = counting_index(plan, table, source))
    return covering_walk_line(ctx, table, lowered, alias, *counting);
  const sql::Expr* filter = source < filters.size() && filters[source] ? &*filters[source] : nullptr;
  if (plan && source < plan->per_source_columns.size())
    if (const auto covering = covering_join_source(table, plan->per_source_columns[source], filter, ctx.params))
      return covering_walk_line(ctx, table, lowered, alias, *covering->index);
  return access_line(ctx, table, lowered, alias, key_path_filter(filters, source, table, ctx.params));
}

// The line after a JOIN table whose rows the join counts per key instead of
// reading them.
const char* key_count_join_line(sql::JoinType t) {
  return t == sql::JoinType::Left ? "LEFT KEY COUNT JOIN" : "KEY COUNT JOIN";
}

// EXPLAIN describes relations read from the catalog's tables, views and the
// statement's CTEs. Any other FROM source is refused naming its shape: a
// "table not found" naming the alias of a subquery would send the user
// looking for a table that was never meant to exist.
sql::SqlError unexplained(const char* shape) { return sql::SqlError::unsupported(fmt::format("EXPLAIN of {}", shape)); }

Result<void, sql::SqlError> explainable_source(const ExplainContext& ctx, const std::string& lowered,
                                               const std::optional<sql::Box<sql::DerivedTable>>& subquery,
                                               const std::optional<std::vector<sql::Expr>>& args,
                                               bool json_table) {
  if (subquery) return Err{unexplained((*subquery)->lateral ? "a LATERAL subquery" : "a subquery in FROM")};
  if (json_table) return Err{unexplained("JSON_TABLE in FROM")};
  if (args) return Err{unexplained("a table function in FROM")};
  if (catalog::find_table(ctx.catalog, lowered) == nullptr && catalog::find_view(ctx.catalog, lowered) == nullptr &&
      catalog::find_system_table(ctx.catalog, lowered))
    return Err{unexplained("a system table")};
  return {};
}

Result<void, sql::SqlError> joined_relations(ExplainContext& ctx, const sql::SelectStmt& s,
                                             const std::vector<std::string>& ctes, ExplainLines& lines,
                                             const std::vector<std::optional<sql::Expr>>& filters = {},
                                             const JoinColumnPlan* plan = nullptr) {
  std::size_t source = 0;
  for (const sql::JoinClause& j : s.joins) {
    ++source;
    const std::string lowered = sql::ascii_lower(j.table.name);
    if (is_cte(ctes, lowered)) {
      lines.push_back("SCAN CTE " + lowered);
      continue;
    }
    VIDU_TRY(explainable_source(ctx, lowered, j.subquery, j.table.args, false));
    const sql::TableSchema* t = catalog::find_table(ctx.catalog, lowered);
    if (!t) return Err{sql::SqlError::table_not_found(j.table.name)};
    lines.push_back(VIDU_TRY(join_source_line(ctx, *t, lowered, j.table.alias, filters, source, plan)));
    if (counting_index(plan, *t, source)) lines.emplace_back(key_count_join_line(j.join_type));
  }
  return {};
}

bool has_window(const sql::SelectStmt& s) {
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && item.expr && plan::expr_contains_window_function(**item.expr))
      return true;
  return false;
}

void counted(ExplainLines& lines, const char* keyword, const std::optional<sql::Box<sql::Expr>>& e,
             std::span<const sql::Value> params) {
  if (!e) return;
  auto v = plan::eval_integer_constant(**e, params);
  if (v.ok())
    lines.push_back(fmt::format("{} {}", keyword, *v));
  else
    lines.emplace_back(keyword);
}

void full_tail(const sql::SelectStmt& s, ExplainLines& lines, std::span<const sql::Value> params) {
  plan::explain_subquery_lines(s, lines);
  if (has_window(s)) lines.emplace_back("WINDOW");
  if (!s.group_by.empty()) lines.emplace_back("GROUP BY");
  if (s.distinct) lines.emplace_back("DISTINCT");
  if (!s.order_by.empty()) lines.emplace_back("SORT");
  counted(lines, "OFFSET", s.offset, params);
  counted(lines, "LIMIT", s.limit, params);
}

const char* join_line(sql::JoinType t) {
  switch (t) {
    case sql::JoinType::Inner: return "NESTED LOOP";
    case sql::JoinType::Cross: return "CROSS JOIN";
    case sql::JoinType::Left: return "LEFT JOIN";
    case sql::JoinType::Right: return "RIGHT JOIN";
    case sql::JoinType::FullOuter: return "FULL OUTER JOIN";
  }
  return "NESTED LOOP";
}

// The block's access line over its table (" COVERING" when an index answers
// it).
Result<std::string, sql::SqlError> scan_line(ExplainContext& ctx, const sql::SelectStmt& s,
                                             const sql::TableSchema& table, const std::string& lowered) {
  const sql::Expr* where = s.where_clause ? s.where_clause->get() : nullptr;
  std::string line = VIDU_TRY(access_line(ctx, table, lowered, s.from_alias, where, select_path_options(s, table)));
  if (explain_uses_covering_index(ctx.catalog, s, ctx.params)) line += " COVERING";
  return line;
}

}  // namespace

Result<ExplainLines, sql::SqlError> explain_plan(ExplainContext& ctx, const sql::SelectStmt& s,
                                                 const std::vector<std::string>& ctes) {
  ExplainLines lines;
  if (s.from.empty()) {
    lines.emplace_back("CONSTANT ROW");
    return lines;
  }
  const std::string lowered = sql::ascii_lower(s.from);
  if (s.from_subquery || s.from_json_table || s.from_args || !is_cte(ctes, lowered))
    VIDU_TRY(explainable_source(ctx, lowered, s.from_subquery, s.from_args, s.from_json_table.has_value()));

  if (is_cte(ctes, lowered)) {
    lines.push_back("SCAN CTE " + lowered);
    VIDU_TRY(joined_relations(ctx, s, ctes, lines));
    if (!s.joins.empty()) lines.emplace_back("NESTED LOOP");
    if (has_window(s)) lines.emplace_back("WINDOW");
    if (!s.group_by.empty()) lines.emplace_back("GROUP BY");
    if (s.distinct) lines.emplace_back("DISTINCT");
    if (!s.order_by.empty()) lines.emplace_back("SORT");
    if (s.limit) lines.emplace_back("LIMIT");
    return lines;
  }

  if (const catalog::ViewDefinition* view = catalog::find_view(ctx.catalog, lowered)) {
    SharedNameMap scope;
    for (const std::string& n : ctes) scope.emplace(sql::ascii_lower(n), nullptr);
    auto inlined = inline_simple_view(s, ctx.catalog, *view, scope, ctx.params);
    if (inlined.ok() && *inlined) return explain_plan(ctx, **inlined, ctes);
    lines.push_back("SCAN VIEW " + lowered);
    if (!s.order_by.empty()) lines.emplace_back("SORT");
    if (s.limit) lines.emplace_back("LIMIT");
    return lines;
  }

  const sql::TableSchema* table = catalog::find_table(ctx.catalog, lowered);
  if (!table) return Err{sql::SqlError::table_not_found(s.from)};

  if (!s.joins.empty()) {
    std::vector<std::optional<sql::Expr>> filters;
    std::optional<JoinColumnPlan> plan;
    if (auto sources = resolve_join_sources(ctx.catalog, s); sources.ok()) {
      filters = source_filters(s, *sources);
      plan = prepare_join(s, *sources);
      if (plan) plan_key_counts(*plan, s.joins, *sources, filters);
    }
    const JoinColumnPlan* columns = plan ? &*plan : nullptr;
    lines.push_back(VIDU_TRY(join_source_line(ctx, *table, lowered, s.from_alias, filters, 0, columns)));
    VIDU_TRY(joined_relations(ctx, s, ctes, lines, filters, columns));
    lines.emplace_back(join_line(s.joins.back().join_type));
    if (s.where_clause && sql::contains_subquery(**s.where_clause)) lines.emplace_back("SUBQUERY");
    full_tail(s, lines, ctx.params);
    return lines;
  }

  const sql::Expr* where = s.where_clause ? s.where_clause->get() : nullptr;
  // A key order walked and stopped after LIMIT + OFFSET rows: the path, then
  // the lines of what follows it.
  const auto walked_in_order = [&](const plan::AccessPath& path, std::optional<std::uint64_t> rows,
                                   const char* order) {
    lines.push_back(describe_access_path(lowered, s.from_alias, path, *table, rows) + order);
    plan::explain_subquery_lines(s, lines);
    counted(lines, "OFFSET", s.offset, ctx.params);
    counted(lines, "LIMIT", s.limit, ctx.params);
  };
  // A fused operator over the table's access line.
  const auto fused_over = [&](const char* fused) -> Result<ExplainLines, sql::SqlError> {
    lines.push_back(fmt::format("{} over {}", fused, VIDU_TRY(scan_line(ctx, s, *table, lowered))));
    if (s.limit) lines.emplace_back("LIMIT");
    return std::move(lines);
  };
  // The routes the SELECT executor tries for the block, as it tries them
  // (on a read snapshot): the first that would answer prints its lines.
  const TableBlockPlan plan = plan_table_block(s, *table, true, nullptr, ctx.params, ctx.plan_options);
  for (const TableRoute route : plan.routes) {
    switch (route) {
      case TableRoute::CountStar: return fused_over("COUNT(*) FROM CATALOG");
      case TableRoute::IndexOrderedWalk: {
        const std::optional<std::uint64_t> rows = VIDU_TRY(table_row_count(ctx.view, ctx.catalog, lowered));
        if (!ordered_walk_pays(plan.ordered_needed, rows.value_or(0))) break;
        walked_in_order(plan::AccessPath{*plan.ordered_walk}, rows, " IN ORDER");
        return lines;
      }
      case TableRoute::BackwardWalk: {
        const std::optional<std::uint64_t> rows = VIDU_TRY(table_row_count(ctx.view, ctx.catalog, lowered));
        if (plan.backward->whole_index && !ordered_walk_pays(plan.backward->needed, rows.value_or(0))) break;
        walked_in_order(plan.backward->path, rows, plan.backward->forward ? " IN ORDER" : " IN REVERSE ORDER");
        return lines;
      }
      case TableRoute::InvertedKeyWalk: {
        const std::optional<std::uint64_t> rows = VIDU_TRY(table_row_count(ctx.view, ctx.catalog, lowered));
        const InvertedKeyWalk& walk = *plan.inverted_walk;
        // The tree is "__idx_{table}_{index}".
        const std::string tree_prefix = fmt::format("__idx_{}_", table->name);
        const std::string_view index = std::string_view(walk.lookup.tree_name).substr(
            walk.lookup.tree_name.starts_with(tree_prefix) ? tree_prefix.size() : 0);
        const std::string inverted =
            fmt::format("INVERTED INDEX {}{}", index, walk.descending ? " IN REVERSE ORDER" : " IN ORDER");
        if (walk.narrowing)
          lines.push_back(describe_access_path(lowered, s.from_alias, plan::AccessPath{*walk.narrowing}, *table, rows) +
                          " AND " + inverted);
        else
          lines.push_back(fmt::format("SEARCH TABLE {} USING {}", lowered, inverted));
        lines.emplace_back("FILTER");
        plan::explain_subquery_lines(s, lines);
        counted(lines, "OFFSET", s.offset, ctx.params);
        counted(lines, "LIMIT", s.limit, ctx.params);
        return lines;
      }
      case TableRoute::TopK: return fused_over("TOPK SCAN (fused scan+filter+sort+limit)");
      case TableRoute::AnnTopK:
        return fused_over(plan.ann->exact ? "ANN TOP-K (exact, every indexed vector)" : "ANN TOP-K (approximate index)");
      case TableRoute::VectorTopK: return fused_over("VECTOR TOP-K (exact, streaming)");
      // The vector planners' errors (a query vector of the wrong dimension,
      // a LIMIT that is no integer) end EXPLAIN as they end the SELECT; a
      // block the top-k planner refuses is shown as the scan it names.
      case TableRoute::Refused:
        if (plan.refused_by != TableRoute::TopK) return Err{*plan.refusal};
        [[fallthrough]];
      case TableRoute::Scan: {
        lines.push_back(VIDU_TRY(scan_line(ctx, s, *table, lowered)));
        if (where && std::holds_alternative<plan::FullScan>(plan::plan_access_path(
                         *table, where, false, ctx.params, select_path_options(s, *table))))
          lines.emplace_back("FILTER");
        full_tail(s, lines, ctx.params);
        return lines;
      }
      // The one-row and the grouped aggregate scans answer whenever they
      // plan; the projection and DISTINCT stages and the full-text stages
      // print as the route they share the table's access line with: the one
      // that follows.
      case TableRoute::FusedScan:
        if (VIDU_TRY(plan_aggregate_scan(s, *table, ctx.params, nullptr)))
          return fused_over("STREAM AGGREGATE (fused scan+aggregate)");
        if (VIDU_TRY(plan_group_aggregate(s, *table, ctx.params))) return fused_over("STREAM GROUP BY (fused scan+group)");
        break;
      case TableRoute::FullTextStages: break;
    }
  }
  return lines;
}

}  // namespace viduvurar::exec
