/*
 * Prepares the sources of a SELECT whose FROM or JOINs need more than a plain table scan.
 * Subqueries in FROM and JOIN are run first, stored as named results under generated names, and
 * the block is rewritten to read those names before normal execution. Blocks with joins can
 * instead have their sources loaded, with unneeded table columns left out where that can be
 * proved, and passed to the query step. A join whose subqueries read joined columns is joined
 * first and then filtered row by row, while a join without such subqueries is declined with an
 * empty optional.
 */
#include "sql/exec/select/derived_tables.hpp"

#include <fmt/format.h>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/schema_lookup.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/join/walkers.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/exec/select/streamed_join_rows.hpp"
#include "sql/exec/select/with_query.hpp"
#include "sql/exec/source_names.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

using sql::SqlError;

// Number 0 is the FROM subquery and k + 1 the one in join k, so a subquery in the second join is
// number 2 even if the first join is a plain table.
std::string derived_table_name(std::size_t number) { return fmt::format("__reduvez_from_{}", number); }

namespace {

Result<SharedResult, SqlError> run_derived(const catalog::Catalog& catalog, const SharedNameMap& named,
                                           const sql::DerivedTable& derived, const DerivedQueryRunner& run_query) {
  QueryResult result = VIDU_TRY(run_query(*derived.query));
  // Must come before the return, which moves the names away; their count sets the number of
  // collations asked for.
  std::vector<sql::Collation> collations = column_flag_mask(catalog, named, *derived.query, result.names.size());
  return std::make_shared<const IntermediateResult>(
      IntermediateResult{std::move(result.names), std::move(result.rows), std::move(collations)});
}

}  // namespace

Result<DerivedRewrite, SqlError> materialize_derived_tables(const catalog::Catalog& catalog,
                                                            const sql::SelectStmt& block, const SharedNameMap& named,
                                                            const DerivedQueryRunner& run_query,
                                                            std::span<const sql::Value> params) {
  // Works on copies, so the caller's block and name map stay as they were.
  DerivedRewrite out{block, named};
  if (out.block.from_subquery) {
    sql::DerivedTable derived = std::move(**out.block.from_subquery);
    out.block.from_subquery.reset();
    // Has to happen before the subquery runs, because it works on the subquery itself. The outer
    // block's WHERE is not removed, so its conditions still apply to the materialised rows.
    // Subqueries in JOINs get no such step.
    push_outer_conjuncts(*derived.query, block, derived.alias, viduvurar::catalog::CatalogSchemaLookup(catalog), named,
                         params);
    const std::string name = derived_table_name(0);
    out.named[name] = VIDU_TRY(run_derived(catalog, named, derived, run_query));
    out.block.from = name;
    // The alias is kept so that references qualified with it still resolve after the source is
    // renamed.
    out.block.from_alias = derived.alias;
  }
  for (std::size_t k = 0; k < out.block.joins.size(); ++k) {
    sql::JoinClause& j = out.block.joins[k];
    if (!j.subquery) continue;
    const sql::DerivedTable derived = std::move(**j.subquery);
    j.subquery.reset();
    const std::string name = derived_table_name(k + 1);
    // Runs against the enclosing names, not the map being filled, so one derived table is not
    // offered the results of another.
    out.named[name] = VIDU_TRY(run_derived(catalog, named, derived, run_query));
    j.table = sql::TableRef{name, derived.alias, std::nullopt};
  }
  return out;
}

Result<QueryResult, SqlError> execute_with_derived_tables(RunView view, const catalog::Catalog& catalog,
                                                          const sql::SelectStmt& block, const SharedNameMap& named) {
  const DerivedRewrite r = VIDU_TRY(materialize_derived_tables(
      catalog, block, named,
      [&](const sql::SelectQuery& q) {
        ViewSelectRunner context(view, catalog);
        return execute_with(context, q, named);
      },
      view.params));
  // The rewritten block and its map live in r until this call returns.
  return execute_select(view, catalog, r.block, r.named);
}

Result<LoadedSource, SqlError> open_from_source(RunView view, const catalog::Catalog& catalog,
                                                std::string_view name) {
  // The first match wins: a table hides a view of the same name, and a view hides a system table.
  if (const sql::TableSchema* t = catalog::find_table(catalog, name)) {
    std::vector<Row> rows = VIDU_TRY(table_source_rows(view, *t, nullptr));
    return LoadedSource{*t, std::move(rows)};
  }
  if (const catalog::ViewDefinition* v = catalog::find_view(catalog, name)) {
    ViewSelectRunner context(view, catalog);
    const IntermediateResult viewed = VIDU_TRY(execute_view(context, *v, view.params));
    return LoadedSource{VIDU_TRY(schema_of_result(name, viewed)), viewed.rows};
  }
  if (const catalog::SystemTableEntry* s = bind::resolve_relation_name(name, catalog)) {
    const CancelTokenRef token = view.cancel();
    catalog::SystemTableRows rows = VIDU_TRY(s->table->rows(catalog, token.get()));
    // Only the column names are needed to build the schema; the rows are moved out separately
    // below.
    IntermediateResult r{std::move(rows.columns), {}, {}};
    sql::TableSchema table = VIDU_TRY(schema_of_result(name, r));
    return LoadedSource{std::move(table), std::move(rows.rows)};
  }
  return Err{SqlError::table_not_found(std::string(name))};
}

// Returns the positions of the columns the block names, or none when the whole row must be loaded.
// Callers must not confuse none with an empty list, which means that no column is named, as in a
// lone COUNT(*).
std::optional<std::vector<std::uint16_t>> query_step_table_columns(const sql::SelectStmt& block,
                                                                   const sql::TableSchema& table) {
  for (const sql::SelectItem& item : block.columns)
    if (item.kind != sql::SelectItem::Kind::Expr) return std::nullopt;
  // A subquery may read this table's columns from inside, so no narrowing is attempted.
  if (query_has_subquery(block)) return std::nullopt;
  std::vector<bool> named(table.columns.size(), false);
  // Matches by bare name and ignores qualifiers, which can mark too many columns but not too few.
  // For t(a, b, c), SELECT t.a with WHERE u.c = 1 marks a and c, giving positions 0 and 2.
  const auto mark = [&](std::string_view name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i)
      if (!named[i] && eval::to_ascii_lowercase(table.columns[i].name) == eval::to_ascii_lowercase(name))
        named[i] = true;
  };
  bool by_position = false;  // a reference bound to a row position names no column
  sql::walk_select_exprs(block, [&](const sql::Expr& slot) {
    sql::walk_expr(slot, [&](const sql::Expr& e) {
      if (const auto* c = e.as<sql::ex::Column>())
        mark(c->name);
      else if (const auto* q = e.as<sql::ex::QualifiedColumn>())
        mark(q->column);
      else if (e.is<sql::ex::BoundColumn>() || e.is<sql::ex::InputRef>())
        by_position = true;
    });
  });
  if (by_position) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < named.size(); ++i)
    if (named[i]) out.push_back(static_cast<std::uint16_t>(i));
  // When every column is named, narrowing gains nothing and the full load is used.
  if (out.size() == table.columns.size()) return std::nullopt;
  return out;
}

Result<QueryResult, SqlError> select_with_joined_sources(RunView view, const catalog::Catalog& catalog,
                                                         const sql::SelectStmt& block, const SharedNameMap& named) {
  const CancelTokenRef token = view.cancel();
  const SourceLoader loader = [&](std::string_view lowered) -> Result<LoadedSource, SqlError> {
    // Only catalog tables can be narrowed. Other sources, and tables that need all their columns,
    // go through open_from_source.
    if (const sql::TableSchema* t = catalog::find_table(catalog, lowered))
      if (const std::optional<std::vector<std::uint16_t>> columns = query_step_table_columns(block, *t)) {
        std::vector<Row> rows = VIDU_TRY(table_source_rows(view, *t, &*columns));
        return LoadedSource{*t, std::move(rows)};
      }
    return open_from_source(view, catalog, lowered);
  };
  JoinSources sources = VIDU_TRY(materialize_join_sources(block, named, loader, token.get()));
  ViewSubqueries runner(view, catalog, named);
  return execute_query_step(catalog, named, block, std::move(sources), token.get(), runner);
}

namespace {

// Whether some expression of the block holds a subquery that reads a column
// of its joined sources.
Result<bool, SqlError> reads_joined_sources(const catalog::Catalog& catalog, const SharedNameMap& named,
                                            const sql::SelectStmt& block, std::span<const JoinSource> sources,
                                            const CancelToken* token) {
  // Index 0 is the FROM item and index k + 1 is join k, the same order as sources, since the two
  // are paired by index below.
  std::vector<std::string> names{block.from};
  for (const sql::JoinClause& j : block.joins) names.push_back(j.table.name);
  std::vector<SourceDescription> descriptions;
  for (std::size_t i = 0; i < sources.size(); ++i)
    descriptions.push_back(SourceDescription{sources[i].qualifier, names[i], &sources[i].table->columns});
  const std::vector<SourceNames> scopes = build_qualifier_names(descriptions);
  std::vector<const sql::Expr*> exprs;
  for (const sql::SelectItem& item : block.columns)
    if (item.expr) exprs.push_back(item.expr->get());
  if (block.where_clause) exprs.push_back(block.where_clause->get());
  for (const sql::Expr& g : block.group_by) exprs.push_back(&g);
  if (block.having) exprs.push_back(block.having->get());
  for (const sql::OrderByItem& o : block.order_by) exprs.push_back(o.expr.get());
  for (const sql::JoinClause& j : block.joins)
    if (j.on_clause) exprs.push_back(j.on_clause->get());
  // The rewrite serves purely as a test here: its result is discarded, and the first expression
  // with an outer reference settles the answer.
  for (const sql::Expr* e : exprs)
    if (VIDU_TRY(rewrite_outer_refs(catalog, named, *e, scopes, token))) return true;
  return false;
}

// Whether a JOIN condition holds a subquery: the query step evaluates it
// once up front, per row pair under CASE or COALESCE, and refuses one that
// reads a joined row (the joins here would meet it unevaluated).
bool on_condition_branches_hold_subqueries(const sql::SelectStmt& block) {
  for (const sql::JoinClause& j : block.joins)
    if (j.on_clause && sql::contains_subquery(**j.on_clause)) return true;
  return false;
}

}  // namespace

StageResult select_joined_with_correlation(RunView view, const catalog::Catalog& catalog,
                                           const sql::SelectStmt& block, const SharedNameMap& named) {
  // Keeps the token alive for the whole call, since the steps below are given its raw pointer.
  const CancelTokenRef token = view.cancel();
  const std::vector<JoinSource> sources = VIDU_TRY(resolve_join_sources(catalog, block));
  // An empty optional means declined, not an empty result; the caller has to answer the block
  // another way.
  if (!VIDU_TRY(reads_joined_sources(catalog, named, block, sources, token.get())))
    return std::optional<QueryResult>();
  // Asked only once correlation is known, so an uncorrelated block is declined even if its ON
  // clause holds a subquery.
  if (on_condition_branches_hold_subqueries(block))
    return std::optional<QueryResult>(VIDU_TRY(select_with_joined_sources(view, catalog, block, named)));
  // The correlated filter reads every joined row: a streamed product keeps
  // them all, without the rows of the clauses before.
  StreamedJoinRows streamed(block, false, view.params);
  const JoinProbePlan probes = plan_probe_joins(block.joins, sources);
  JoinedTableRows joined =
      VIDU_TRY(join_two_sources(view, block.joins, sources, nullptr, &probes, {}, nullptr, &streamed));
  // When the join streamed its product, the rows are in the collector and must be fetched before
  // the filter reads joined.rows.
  if (joined.streamed) joined.rows = streamed.rows();
  ViewSubqueries runner(view, catalog, named);
  return std::optional<QueryResult>(
      VIDU_TRY(apply_correlated_filter(block, std::move(joined.rows), joined.columns, runner, token.get())));
}

}  // namespace viduvurar::exec
