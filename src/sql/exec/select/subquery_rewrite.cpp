/*
 * Replaces the subqueries of a block through a runner, and executes blocks with joins. The rewrite
 * builds a new block clause by clause and leaves its input alone, while the LIMIT and OFFSET step
 * changes the two expressions in place. The join path resolves the sources, plans the join, lets
 * it either stream into a StreamedJoinRows or return its rows, and gives the result to the select
 * pipeline.
 */
#include "sql/exec/select/subquery_rewrite.hpp"

#include "sql/exec/join/source_filters.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/streamed_join_rows.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {

namespace {

bool opt_has(const std::optional<sql::Box<sql::Expr>>& e) { return e && sql::contains_subquery(**e); }

Result<std::optional<sql::Box<sql::Expr>>, sql::SqlError> rewrite_opt(const std::optional<sql::Box<sql::Expr>>& e,
                                                                      SubqueryRunner& runner) {
  // An absent clause stays absent and never reaches the runner.
  if (!e) return std::optional<sql::Box<sql::Expr>>();
  return std::optional<sql::Box<sql::Expr>>(sql::Box<sql::Expr>(VIDU_TRY(rewrite_expression(**e, runner))));
}

}  // namespace

bool query_has_subquery(const sql::SelectStmt& s) {
  if (opt_has(s.where_clause) || opt_has(s.having)) return true;
  // The kind is tested before the expression is dereferenced, since only an Expr item is sure to
  // have one.
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && sql::contains_subquery(**item.expr)) return true;
  for (const sql::OrderByItem& o : s.order_by)
    if (sql::contains_subquery(*o.expr)) return true;
  for (const sql::Expr& g : s.group_by)
    if (sql::contains_subquery(g)) return true;
  for (const sql::JoinClause& j : s.joins)
    if (opt_has(j.on_clause)) return true;
  return false;
}

bool counts_hold_subquery(const std::optional<sql::Box<sql::Expr>>& limit,
                          const std::optional<sql::Box<sql::Expr>>& offset) {
  return opt_has(limit) || opt_has(offset);
}

namespace {

// Rewrites the count in place: LIMIT (SELECT 3) ends as the literal 3. On an error the expression
// stays as it was.
Result<void, sql::SqlError> evaluate_count(std::optional<sql::Box<sql::Expr>>& count, const CountBlockRunner& run) {
  if (!opt_has(count)) return {};
  sql::SelectStmt block;
  block.columns.push_back(sql::SelectItem::of(**count, std::nullopt));
  QueryResult r = VIDU_TRY(run(block));
  if (r.rows.size() != 1 || r.rows[0].size() != 1) return {};  // never: one item over no FROM is one value
  count = sql::Box<sql::Expr>(sql::Expr{sql::ex::Literal{std::move(r.rows[0][0])}});
  return {};
}

}  // namespace

Result<void, sql::SqlError> evaluate_count_subqueries(std::optional<sql::Box<sql::Expr>>& limit,
                                                      std::optional<sql::Box<sql::Expr>>& offset,
                                                      const CountBlockRunner& run) {
  // When both would fail, OFFSET's error is the one reported, and LIMIT's subquery does not run.
  // When only LIMIT fails, OFFSET has already been replaced.
  VIDU_TRY(evaluate_count(offset, run));
  return evaluate_count(limit, run);
}

Result<sql::SelectItem, sql::SqlError> rewrite_select_item(const sql::SelectItem& item, SubqueryRunner& runner) {
  if (item.kind != sql::SelectItem::Kind::Expr) return item;
  const sql::Expr& e = **item.expr;
  // The name is taken from the expression before its rewrite; afterwards the text would show the
  // subquery's value instead of what the query says.
  std::string name = item.alias ? *item.alias : sql::expr_to_sql(e);
  return sql::SelectItem::of(VIDU_TRY(rewrite_expression(e, runner)), std::move(name));
}

Result<sql::OrderByItem, sql::SqlError> rewrite_order_by_item(const sql::OrderByItem& item,
                                                              SubqueryRunner& runner) {
  sql::OrderByItem out;
  out.expr = sql::Box<sql::Expr>(VIDU_TRY(rewrite_expression(*item.expr, runner)));
  // The ordinal and output name are carried over beside the rewritten expression, so an item that
  // refers to an output column still does.
  out.output_ordinal = item.output_ordinal;
  out.output_name = item.output_name;
  out.descending = item.descending;
  out.nulls_first = item.nulls_first;
  return out;
}

Result<sql::JoinClause, sql::SqlError> rewrite_join_item(const sql::JoinClause& join, SubqueryRunner& runner) {
  sql::JoinClause out;
  out.join_type = join.join_type;
  out.table = join.table;
  // A subquery used as the join's source is copied as written; only the ON condition goes through
  // the runner.
  out.subquery = join.subquery;
  out.on_clause = VIDU_TRY(rewrite_opt(join.on_clause, runner));
  return out;
}

Result<sql::SelectStmt, sql::SqlError> rewrite_select_subqueries(const sql::SelectStmt& s, SubqueryRunner& runner) {
  sql::SelectStmt out;
  // The order of these steps decides which error a block with several failing subqueries reports,
  // so moving a clause changes visible behaviour.
  out.where_clause = VIDU_TRY(rewrite_opt(s.where_clause, runner));
  if (out.where_clause) {
    // Both steps need the rewritten WHERE, in which the runner's results have taken the place of
    // subqueries. The check comes before the second step changes the tree.
    VIDU_TRY(check_constant_conjuncts(**out.where_clause, runner.parameters()));
    decide_held_conjuncts_last(**out.where_clause);
  }
  out.having = VIDU_TRY(rewrite_opt(s.having, runner));
  out.columns.reserve(s.columns.size());
  for (const sql::SelectItem& item : s.columns) out.columns.push_back(VIDU_TRY(rewrite_select_item(item, runner)));
  out.order_by.reserve(s.order_by.size());
  for (const sql::OrderByItem& o : s.order_by) out.order_by.push_back(VIDU_TRY(rewrite_order_by_item(o, runner)));
  out.joins.reserve(s.joins.size());
  for (const sql::JoinClause& j : s.joins) out.joins.push_back(VIDU_TRY(rewrite_join_item(j, runner)));
  out.group_by.reserve(s.group_by.size());
  for (const sql::Expr& g : s.group_by) out.group_by.push_back(VIDU_TRY(rewrite_expression(g, runner)));
  sql::copy_from_source(s, out);
  // The counts are copied unrewritten; a subquery in them is the business of
  // evaluate_count_subqueries.
  out.limit = s.limit;
  out.offset = s.offset;
  out.distinct = s.distinct;
  return out;
}

namespace {

// `join` is called at most once, and returns either the joined rows or a result marked as
// streamed, whose rows went to the sink.
template <class Join>
Result<QueryResult, sql::SqlError> join_then_pipeline(const catalog::Catalog& catalog, const sql::SelectStmt& select,
                                                      std::span<const sql::Value> params, const CancelToken* token,
                                                      Join&& join) {
  // Resolved before the LIMIT 0 shortcut, which needs the columns; a source that fails to resolve
  // is therefore an error even when no row is wanted.
  const std::vector<JoinSource> sources = VIDU_TRY(resolve_join_sources(catalog, select));
  JoinedTableRows joined;
  if (limit_is_zero(select, params)) {
    // No row is kept: nothing is read or joined.
    joined.columns = concat_source_columns(sources);
    // With no rows there is nothing left for the pipeline to filter.
    joined.where_applied = true;
  } else {
    std::optional<JoinColumnPlan> plan = prepare_join(select, sources);
    const std::vector<std::optional<sql::Expr>> filters = source_filters(select, sources);
    if (plan) plan_key_counts(*plan, select.joins, sources, filters);
    const JoinProbePlan probes = plan_probe_joins(select.joins, sources);
    // Null when the join does not decide the WHERE. The sink then treats the WHERE as decided only
    // if the block has none.
    const sql::Expr* where = where_decided_by_join(select);
    StreamedJoinRows streamed(select, where || !select.where_clause, params);
    joined = VIDU_TRY(join(sources, plan ? &*plan : nullptr, probes, filters, where, &streamed));
    if (joined.streamed) {
      // A counting block is finished here: its rows were never kept, so the pipeline would have
      // nothing to count.
      if (auto answer = streamed.counted_answer()) return std::move(*answer);
      // Without streaming, joined.rows already holds the join's own rows and must not be
      // overwritten from the empty sink.
      joined.rows = streamed.rows();
    }
  }
  PipelineInput in;
  in.columns = joined.columns;
  in.stmt = &select;
  in.width = joined.columns.size();
  in.params = params;
  in.cancel = token;
  // Carries over whether the join applied the WHERE; if it did not, the pipeline still has to.
  in.where_applied = joined.where_applied;
  return run_select_pipeline(std::move(joined.rows), in);
}

}  // namespace

Result<QueryResult, sql::SqlError> execute_join_select(RunView view, const catalog::Catalog& catalog,
                                                       const sql::SelectStmt& select) {
  // The reference is held in a local because the pipeline gets only the raw pointer, which must
  // stay valid until the call below returns.
  const CancelTokenRef token = view.cancel();
  // The lambda captures by reference, which holds because join_then_pipeline calls it before
  // returning and does not store it.
  return join_then_pipeline(catalog, select, view.params, token.get(),
                            [&](std::span<const JoinSource> sources, const JoinColumnPlan* plan,
                                const JoinProbePlan& probes, std::span<const std::optional<sql::Expr>> filters,
                                const sql::Expr* where, JoinRowSink* sink) {
                              return join_two_sources(view, select.joins, sources, plan, &probes, filters, where,
                                                      sink);
                            });
}

}  // namespace viduvurar::exec
