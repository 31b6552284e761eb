#include "sql/exec/select/table_function_rewrite.hpp"

#include <algorithm>
#include <memory>

#include "sql/catalog/table_definition.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/function_rows_aggregate.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/eval/json_rows.hpp"
#include "sql/json/set_returning_cursor.hpp"
#include "sql/sort/row_sorts.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// The block with the subqueries of its FROM function's arguments (and of
// JSON_TABLE's context item) replaced by their values.
Result<sql::SelectStmt, sql::SqlError> with_evaluated_arguments(const sql::SelectStmt& block,
                                                                SubqueryRunner& runner) {
  sql::SelectStmt out = block;
  if (out.from_args)
    for (sql::Expr& arg : *out.from_args) arg = VIDU_TRY(rewrite_expression(arg, runner));
  if (out.from_json_table)
    *(*out.from_json_table)->source = VIDU_TRY(rewrite_expression(*(*out.from_json_table)->source, runner));
  return out;
}

constexpr const char* kInternalName = "__reduvez_from_0";

// The block as it runs over the registered rows of its FROM source.
sql::SelectStmt over_registered_rows(const sql::SelectStmt& block, std::string source_name) {
  sql::SelectStmt out = block;
  out.from = kInternalName;
  out.from_alias = std::move(source_name);
  out.from_args.reset();
  out.from_json_table.reset();
  return out;
}

// The registered rows' columns as a table layout (each column its own record
// position), which the aggregate planner reads.
Result<sql::TableSchema, sql::SqlError> layout_of(const IntermediateResult& registered) {
  const sql::TableSchema named_columns = VIDU_TRY(schema_of_result("", registered));
  return catalog::new_table_schema("", named_columns.columns, {}, {}, {}, {}, {});
}

bool has_expression_arguments(const AggregateScanPlan& plan) {
  return std::any_of(plan.arguments.begin(), plan.arguments.end(),
                     [](const std::optional<sql::Expr>& a) { return a.has_value(); });
}

// A one-row aggregate over JSON_TABLE's rows, folded as each row item's rows
// are made; none for any other block (or columns no layout takes), and none
// when an aggregate's argument is an expression.
Result<std::optional<RewrittenSource>, sql::SqlError> json_table_aggregate(const sql::SelectStmt& source,
                                                                          const sql::SelectStmt& block,
                                                                          std::span<const sql::Value> params,
                                                                          const CancelToken* cancel) {
  using Out = std::optional<RewrittenSource>;
  const sql::SelectStmt over = over_registered_rows(block, block.from_alias ? *block.from_alias : block.from);
  if (query_has_subquery(over)) return Out();
  IntermediateResult shape;
  shape.columns = eval::json_table_column_names((*source.from_json_table)->columns);
  shape.collations.assign(shape.columns.size(), sql::Collation::Binary);
  auto layout = layout_of(shape);
  if (!layout) return Out();
  const std::optional<AggregateScanPlan> plan = VIDU_TRY(plan_aggregate_scan(over, *layout, params, cancel));
  // Expression arguments cost the fold more than keeping the rows saves.
  if (!plan || has_expression_arguments(*plan)) return Out();
  RewrittenSource out;
  out.answered = VIDU_TRY(aggregate_json_table_rows(*plan, over, *layout, **source.from_json_table, params, cancel));
  return Out(std::move(out));
}

// A block over a set-returning JSON function whose rows it takes one at a
// time while the function's cursor walks the document
// (function_rows_aggregate.hpp): a one-row aggregate is answered; a WHERE
// keeps only its rows, registered with the block's WHERE dropped. None when
// the block or the function is of another kind (no subqueries: they may read
// the rows in their own ways).
Result<std::optional<RewrittenSource>, sql::SqlError> stream_set_returning_rows(const sql::SelectStmt& source,
                                                                               const sql::SelectStmt& block,
                                                                               const SharedNameMap& named,
                                                                               std::span<const sql::Value> params,
                                                                               const CancelToken* cancel) {
  using Out = std::optional<RewrittenSource>;
  if (!source.joins.empty() || source.from_subquery) return Out();
  if (source.from_json_table) return json_table_aggregate(source, block, params, cancel);
  if (!source.from_args) return Out();
  const auto columns = sql::JsonRowCursor::columns_of(sql::ascii_upper(source.from));
  if (!columns) return Out();
  const std::string source_name = block.from_alias ? *block.from_alias : sql::ascii_lower(block.from);
  sql::SelectStmt over = over_registered_rows(block, source_name);
  if (query_has_subquery(over)) return Out();
  auto registered = std::make_shared<IntermediateResult>();
  for (std::string_view c : *columns) registered->columns.emplace_back(c);
  registered->collations.assign(registered->columns.size(), sql::Collation::Binary);
  const sql::TableSchema layout = VIDU_TRY(layout_of(*registered));
  std::optional<AggregateScanPlan> plan = VIDU_TRY(plan_aggregate_scan(over, layout, params, cancel));
  // With a WHERE, expression arguments cost the fold more than keeping only
  // the rows the WHERE passes saves: those blocks are filtered instead.
  if (plan && over.where_clause && has_expression_arguments(*plan)) plan.reset();
  if (!plan && !over.where_clause) return Out();
  // The pipeline checks ORDER BY ordinals after the function's rows are made
  // and before its WHERE: a block whose check fails is left to it.
  if (!plan && std::any_of(over.order_by.begin(), over.order_by.end(),
                           [](const sql::OrderByItem& o) { return o.output_ordinal; })) {
    const std::size_t outputs = build_select_output_columns(over.columns, layout.columns).size();
    if (!sort::check_output_ordinals(over.order_by, outputs)) return Out();
  }
  sql::InterruptContext ctx{cancel, 0};
  const std::vector<sql::Value> values = VIDU_TRY(evaluate_function_arguments(*source.from_args, params, ctx));
  sql::JsonRowCursor rows = VIDU_TRY(sql::JsonRowCursor::open(source.from, values, cancel ? &ctx : nullptr));
  RewrittenSource out;
  if (plan) {
    out.answered = VIDU_TRY(aggregate_function_rows(*plan, over, layout, rows, params, cancel));
    return Out(std::move(out));
  }
  registered->rows = VIDU_TRY(filter_function_rows(**over.where_clause, layout, rows, params, cancel));
  over.where_clause.reset();
  out.block = std::move(over);
  out.named = named;
  out.named[kInternalName] = registered;
  out.result = std::move(registered);
  return Out(std::move(out));
}

}  // namespace

Result<std::optional<RewrittenSource>, sql::SqlError> rewrite_table_function_source(
    const catalog::Catalog& catalog, const sql::SelectStmt& block, const SharedNameMap& named,
    SubqueryRunner& runner, std::span<const sql::Value> params, const CancelToken* cancel) {
  const sql::SelectStmt source = VIDU_TRY(with_evaluated_arguments(block, runner));
  if (auto streamed = VIDU_TRY(stream_set_returning_rows(source, block, named, params, cancel))) return streamed;
  std::optional<TableFunctionRows> rows = VIDU_TRY(evaluate_table_function_source(catalog, source, params, cancel));
  if (!rows) return std::optional<RewrittenSource>();
  std::vector<sql::Collation> collations(rows->columns.size(), sql::Collation::Binary);
  auto result = std::make_shared<IntermediateResult>(
      IntermediateResult{std::move(rows->columns), std::move(rows->rows), std::move(collations)});
  RewrittenSource out{over_registered_rows(block, std::move(rows->source_name)), named, result, std::nullopt};
  out.named[kInternalName] = std::move(result);
  return std::optional<RewrittenSource>(std::move(out));
}

}  // namespace viduvurar::exec
