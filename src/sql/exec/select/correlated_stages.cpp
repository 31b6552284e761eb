/*
 * Runs a block whose subqueries may read the current row, and decides whether a block has such
 * subqueries. Running narrows the work in steps: WHERE parts without subqueries filter the rows,
 * then decorrelated strategies take what they can for all rows together, and what is left goes to
 * the per-row filter, or to the plain pipeline once no subquery remains. Where both tests for
 * correlation apply, the one on qualifiers, which needs no catalog, comes before the one that
 * resolves names against the outer columns.
 */
#include "sql/exec/select/correlated_stages.hpp"

#include <algorithm>
#include <unordered_set>

#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select/correlated_conjuncts.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/exec/select/correlated_filter.hpp"
#include "sql/translate/classify.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"

#include "sql/eval/column_scope.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

void correlated_stages_add_name(std::unordered_set<std::string>& names, std::string_view name) {
  // An empty name, as from a block without FROM, is no qualifier and stays out of the set.
  if (!name.empty()) names.insert(eval::to_ascii_lowercase(name));
}

// The qualifiers a block's own FROM and JOIN items answer to.
std::unordered_set<std::string> own_qualifiers(const sql::SelectStmt& s) {
  std::unordered_set<std::string> names;
  // An alias hides the table's own name.
  correlated_stages_add_name(names, s.from_alias ? *s.from_alias : s.from);
  if (s.from_subquery) correlated_stages_add_name(names, (*s.from_subquery)->alias);
  for (const sql::JoinClause& j : s.joins) {
    correlated_stages_add_name(names, j.table.alias ? *j.table.alias : j.table.name);
    if (j.subquery) correlated_stages_add_name(names, (*j.subquery)->alias);
  }
  return names;
}

bool reads_foreign_qualifier(const sql::SelectStmt& sub) {
  // Both sides are lowercased, so T.id matches FROM t. With FROM t AS x the set holds only x, and
  // a reference to t.id counts as foreign. Bare column names are not judged here.
  const std::unordered_set<std::string> own = own_qualifiers(sub);
  bool found = false;
  const sql::ExprVisitor test = [&](const sql::Expr& e) {
    if (const auto* q = e.as<sql::ex::QualifiedColumn>())
      if (!own.count(eval::to_ascii_lowercase(q->table))) found = true;
  };
  sql::walk_select_exprs(sub, [&](const sql::Expr& slot) { sql::walk_expr(slot, test); });
  return found;
}

// Every subquery block directly inside an expression (not inside another subquery).
template <class Visit>
void for_each_subquery(const sql::Expr& e, Visit&& visit) {
  sql::walk_expr(
      e,
      [&](const sql::Expr& x) {
        if (const auto* in = x.as<sql::ex::InSubquery>()) visit(*in->subquery);
        if (const auto* ex = x.as<sql::ex::Exists>()) visit(*ex->subquery);
        if (const auto* sq = x.as<sql::ex::ScalarSubquery>()) visit(*sq->subquery);
        if (const auto* q = x.as<sql::ex::Quantified>())
          if (q->right.is_subquery()) visit(*std::get<0>(q->right.node));
      },
      false);
}

// Goes through WHERE, HAVING, select items, ORDER BY, GROUP BY and join conditions; derived tables
// in FROM are not entered. `visit` is passed on as an lvalue, so one callable serves every clause.
template <class Visit>
void for_each_block_subquery(const sql::SelectStmt& s, Visit&& visit) {
  auto opt = [&](const std::optional<sql::Box<sql::Expr>>& e) {
    if (e) for_each_subquery(**e, visit);
  };
  opt(s.where_clause);
  opt(s.having);
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr) for_each_subquery(**item.expr, visit);
  for (const sql::OrderByItem& o : s.order_by) for_each_subquery(*o.expr, visit);
  for (const sql::Expr& g : s.group_by) for_each_subquery(g, visit);
  for (const sql::JoinClause& j : s.joins) opt(j.on_clause);
}
}  // namespace

namespace {

Result<QueryResult, sql::SqlError> finish_block(const sql::SelectStmt& block, std::vector<Row> rows,
                                                const OuterLayout& outer, SubqueryRunner& runner,
                                                const CancelToken* cancel) {
  // The block may have lost its subqueries to the earlier steps; one that has none left needs no
  // per-row run. In both cases the rows must be laid out as outer.columns, whose size is the
  // pipeline's width.
  if (query_has_subquery(block)) return run_correlated_filter(block, std::move(rows), outer, runner, cancel);
  PipelineInput in;
  in.columns = outer.columns;
  in.stmt = &block;
  in.width = outer.columns.size();
  in.cancel = cancel;
  in.params = runner.parameters();
  return run_select_pipeline(std::move(rows), in);
}

// Keeps the rows for which `e` holds, in order.
Result<void, sql::SqlError> filter_by(const sql::Expr& e, std::span<const sql::ColumnDef> layout,
                                      std::vector<Row>& rows, std::span<const sql::Value> params,
                                      const CancelToken* cancel) {
  // The scope depends on the layout alone, so one serves all rows.
  const eval::ColumnScope scope = eval::build_column_scope(layout);
  return keep_rows(rows, cancel, [&](const Row& row) -> Result<bool, sql::SqlError> {
    return filter_passes(VIDU_TRY(eval::eval_in_row(e, scope, row, params, cancel)));
  });
}

}  // namespace

Result<QueryResult, sql::SqlError> apply_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                           std::span<const sql::ColumnDef> layout,
                                                           SubqueryRunner& runner, const CancelToken* cancel) {
  // A joined layout names its columns "qualifier.column"; a single table's
  // columns answer to the FROM item's alias, else its name.
  OuterLayout outer;
  outer.columns = layout;
  outer.catalog = runner.catalog();
  outer.named = runner.named_results();
  if (!query_has_subquery(block)) return finish_block(block, std::move(rows), outer, runner, cancel);
  // The WHERE conjuncts without subqueries decide first, so no subquery
  // runs for a row they reject (nor fails on it).
  sql::SelectStmt narrowed;
  // The subqueries stand outside WHERE here, so the whole condition is applied now and dropped
  // from the copy. The nested call then finds no WHERE and goes past both filter steps.
  if (block.where_clause && !sql::contains_subquery(**block.where_clause)) {
    VIDU_TRY(filter_by(**block.where_clause, layout, rows, runner.parameters(), cancel));
    narrowed = block;
    narrowed.where_clause.reset();
    return apply_correlated_filter(narrowed, std::move(rows), layout, runner, cancel);
  }
  if (block.where_clause && sql::contains_subquery(**block.where_clause)) {
    SubquerySplit split = split_subquery_conjuncts(**block.where_clause);
    // For a > 1 AND EXISTS (...), the rows are filtered by a > 1 and the nested call sees only the
    // EXISTS part. That call's split has no plain half, so the recursion goes no deeper.
    if (split.plain) {
      VIDU_TRY(filter_by(*split.plain, layout, rows, runner.parameters(), cancel));
      narrowed = block;
      narrowed.where_clause = sql::Box<sql::Expr>(std::move(*split.with_subqueries));
      return apply_correlated_filter(narrowed, std::move(rows), layout, runner, cancel);
    }
  }
  // One dotted column name is enough to make the layout joined; it then gets no qualifiers and
  // goes to the per-row filter below.
  const bool joined = std::any_of(layout.begin(), layout.end(), [](const sql::ColumnDef& c) {
    return c.name.find('.') != std::string::npos;
  });
  if (!joined) {
    if (block.from_alias) outer.qualifiers.push_back(eval::to_ascii_lowercase(*block.from_alias));
    else if (!block.from.empty()) outer.qualifiers.push_back(eval::to_ascii_lowercase(block.from));
    else if (block.from_subquery) outer.qualifiers.push_back(eval::to_ascii_lowercase((*block.from_subquery)->alias));
  }
  // The steps below dereference the catalog and the named results and take the first qualifier, so
  // a block lacking one of them is run per row instead.
  if (joined || outer.qualifiers.empty() || !outer.catalog || !outer.named)
    return run_correlated_filter(block, std::move(rows), outer, runner, cancel);
  // The correlated scan: the WHERE conjuncts a decorrelated strategy
  // accepts are decided for all rows at once, then the select list's
  // correlated scalar subqueries computed once as value columns; the rest
  // runs per row.
  const DecorrelationContext ctx{*outer.catalog, *outer.named, runner, cancel};
  const NamedColumns names{outer.qualifiers[0], layout};
  sql::SelectStmt remaining = block;
  if (block.where_clause && sql::contains_subquery(**block.where_clause)) {
    // What comes back is the condition still to be run per row. With nothing left the copied WHERE
    // has to be cleared, or the conjuncts already decided would be evaluated again.
    std::optional<sql::Expr> rest = VIDU_TRY(eval_correlated_subquery(ctx, **block.where_clause, names, rows));
    if (rest) remaining.where_clause = sql::Box<sql::Expr>(std::move(*rest));
    else remaining.where_clause.reset();
  }
  // Comes after the WHERE step and works on the rows as that step left them.
  const std::vector<sql::ColumnDef> added = VIDU_TRY(precompute_scalar_items(ctx, remaining, names, rows));
  if (added.empty()) return finish_block(remaining, std::move(rows), outer, runner, cancel);
  // The new columns follow the original ones: 3 layout columns and 2 added give positions 3 and 4
  // and a width of 5. outer.columns becomes a view of `wide`, which has to live until finish_block
  // returns.
  std::vector<sql::ColumnDef> wide(layout.begin(), layout.end());
  wide.insert(wide.end(), added.begin(), added.end());
  outer.columns = wide;
  return finish_block(remaining, std::move(rows), outer, runner, cancel);
}

bool block_reads_outer_qualifier(const sql::SelectStmt& block) {
  bool correlated = false;
  for_each_block_subquery(block, [&](const sql::SelectStmt& sub) {
    if (!correlated) correlated = reads_foreign_qualifier(sub);
  });
  return correlated;
}

Result<bool, sql::SqlError> block_has_correlated_subquery(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                          const sql::SelectStmt& block, const sql::TableSchema& table) {
  if (block_reads_outer_qualifier(block)) return true;
  // A bare name that only the block's table has.
  OuterLayout outer;
  outer.columns = table.columns;
  outer.qualifiers.push_back(eval::to_ascii_lowercase(block.from_alias ? *block.from_alias : block.from));
  outer.catalog = &catalog;
  outer.named = &named;
  return block_reads_outer(block, outer);
}

Result<bool, sql::SqlError> block_reads_outer(const sql::SelectStmt& block, const OuterLayout& outer) {
  std::optional<sql::SqlError> failure;
  bool found = false;
  const auto test = [&](const sql::Expr& e) {
    // After a hit or an error the remaining expressions are skipped, so at most one of the two is
    // set and an earlier hit is never lost to a later error.
    if (found || failure || !sql::contains_subquery(e)) return;
    auto r = subqueries_read_outer(e, outer);
    if (!r) failure = r.error();
    else found = *r;
  };
  const auto opt = [&](const std::optional<sql::Box<sql::Expr>>& e) {
    if (e) test(**e);
  };
  opt(block.where_clause);
  opt(block.having);
  for (const sql::SelectItem& item : block.columns)
    if (item.kind == sql::SelectItem::Kind::Expr) test(**item.expr);
  for (const sql::OrderByItem& o : block.order_by) test(*o.expr);
  for (const sql::Expr& g : block.group_by) test(g);
  if (failure) return Err{std::move(*failure)};
  return found;
}

Result<bool, sql::SqlError> rewrite_outer_refs(const catalog::Catalog& catalog, const SharedNameMap& named,
                                               const sql::Expr& e, std::span<const SourceNames> outer,
                                               const CancelToken*) {
  // A qualifier none of the subquery's own items carries.
  bool correlated = false;
  for_each_subquery(e, [&](const sql::SelectStmt& sub) {
    if (!correlated) correlated = reads_foreign_qualifier(sub);
  });
  if (correlated || outer.empty() || !sql::contains_subquery(e)) return correlated;
  // A bare name only the outer sources have: the layout names each column
  // "qualifier.column" (one source: bare, under its qualifier).
  std::vector<sql::ColumnDef> columns;
  OuterLayout layout;
  for (const SourceNames& source : outer) {
    const std::string qualifier = source.names.empty() ? std::string() : source.names.front();
    for (const auto& [name, collation] : source.columns) {
      sql::ColumnDef c;
      // One source t gives the column id under the qualifiers of t; two sources t and u give t.id
      // and u.id, from each source's first name, and no separate qualifiers.
      c.name = outer.size() == 1 ? name : qualifier + "." + name;
      c.collation = collation;
      columns.push_back(std::move(c));
    }
    if (outer.size() == 1) layout.qualifiers = source.names;
  }
  // The view is taken once the vector is complete, since growth could move its elements.
  layout.columns = columns;
  layout.catalog = &catalog;
  layout.named = &named;
  return subqueries_read_outer(e, layout);
}

}  // namespace viduvurar::exec
