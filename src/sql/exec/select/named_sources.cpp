#include "sql/exec/select/named_sources.hpp"

#include <algorithm>

#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan_keys.hpp"
#include "sql/exec/select/pending_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/source_names.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

Result<SharedResult, sql::SqlError> resolve_named_source(std::string_view lowered, const catalog::Catalog& catalog,
                                                         const SharedNameMap& named, const CancelToken* cancel) {
  if (SharedResult bound = lookup_by_name(named, lowered)) return bound;
  const catalog::SystemTableEntry* entry = resolve_relation_name(catalog, lowered);
  if (!entry) return SharedResult{};
  catalog::SystemTableRows rows = VIDU_TRY(entry->table->rows(catalog, cancel));
  std::vector<sql::Collation> collations(rows.columns.size(), sql::Collation::Binary);
  return intermediate_result_new(std::move(rows.columns), std::move(rows.rows), std::move(collations));
}

namespace {

bool item_has(const sql::SelectStmt& s, bool (*test)(const sql::Expr&)) {
  return std::any_of(s.columns.begin(), s.columns.end(), [&](const sql::SelectItem& item) {
    return item.kind == sql::SelectItem::Kind::Expr && test(**item.expr);
  });
}

bool has_aggregate(const sql::Expr& e) { return sql::expr_contains_aggregate(e, false); }

bool block_aggregates(const sql::SelectStmt& s) {
  if (!s.group_by.empty() || s.having || item_has(s, has_aggregate)) return true;
  return std::any_of(s.order_by.begin(), s.order_by.end(),
                     [](const sql::OrderByItem& o) { return has_aggregate(*o.expr); });
}

// Copies of the rows WHERE keeps.
Result<std::vector<Row>, sql::SqlError> rows_where_holds(const std::vector<Row>& rows, const sql::Expr& where,
                                                         std::span<const sql::ColumnDef> columns,
                                                         const CancelToken* cancel) {
  const eval::ColumnScope scope = eval::build_column_scope(columns);
  std::vector<Row> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll_row(i, cancel));
    eval::RowContext rc;
    rc.scope = &scope;
    rc.row = rows[i];
    rc.cancel = cancel;
    if (filter_passes(VIDU_TRY(eval::eval_expr(where, eval::EvalContext{rc, nullptr})))) kept.push_back(rows[i]);
  }
  VIDU_TRY(poll_now(cancel));
  return kept;
}

}  // namespace

Result<QueryResult, sql::SqlError> select_from_named_result(const catalog::Catalog& catalog,
                                                            const SharedNameMap& named, std::string_view source_name,
                                                            const IntermediateResult& result,
                                                            const sql::SelectStmt& stmt, SubqueryRunner& subqueries,
                                                            const CancelToken* cancel) {
  sql::CteColumns columns;
  columns.names = result.columns;
  for (sql::Collation c : result.collations) columns.collations.push_back(static_cast<std::uint8_t>(c));
  const sql::TableSchema derived = VIDU_TRY(sql::schema_from_columns(source_name, columns));

  std::optional<sql::SelectStmt> rewritten;
  if (query_has_subquery(stmt)) {
    if (VIDU_TRY(block_has_correlated_subquery(catalog, named, stmt, derived)))
      return apply_correlated_filter(stmt, VIDU_TRY(clone_rows(result.rows, cancel)), derived.columns, subqueries,
                                     cancel);
    rewritten = VIDU_TRY(rewrite_select_subqueries(stmt, subqueries));
  }
  const sql::SelectStmt& block = rewritten ? *rewritten : stmt;

  PipelineInput input;
  input.columns = derived.columns;
  input.stmt = &block;
  input.width = derived.columns.size();
  input.cancel = cancel;
  if (!block_aggregates(block) || item_has(block, plan::expr_contains_window_function))
    return run_select_pipeline(VIDU_TRY(clone_rows(result.rows, cancel)), input);
  if (!block.where_clause) return execute_aggregate(VIDU_TRY(clone_rows(result.rows, cancel)), input);
  input.where_applied = true;
  return execute_aggregate(VIDU_TRY(rows_where_holds(result.rows, **block.where_clause, derived.columns, cancel)),
                           input);
}

}  // namespace viduvurar::exec
