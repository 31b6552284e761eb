#include "sql/exec/select/table_function_rewrite.hpp"

#include <memory>

#include "sql/catalog/table_definition.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/function_rows_aggregate.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/json/set_returning_cursor.hpp"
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

// A one-row aggregate block over a set-returning JSON function, folded while
// the function's cursor walks the document (function_rows_aggregate.hpp);
// none when the block or the function is of another kind.
Result<std::optional<QueryResult>, sql::SqlError> fold_set_returning_rows(const sql::SelectStmt& source,
                                                                         const sql::SelectStmt& block,
                                                                         const CancelToken* cancel) {
  using Out = std::optional<QueryResult>;
  if (!source.from_args || source.from_json_table || !source.joins.empty() || source.from_subquery) return Out();
  const auto columns = sql::JsonRowCursor::columns_of(sql::ascii_upper(source.from));
  if (!columns) return Out();
  const sql::SelectStmt over =
      over_registered_rows(block, block.from_alias ? *block.from_alias : sql::ascii_lower(block.from));
  if (query_has_subquery(over)) return Out();
  IntermediateResult shape;
  for (std::string_view c : *columns) shape.columns.emplace_back(c);
  shape.collations.assign(shape.columns.size(), sql::Collation::Binary);
  const sql::TableSchema named_columns = VIDU_TRY(schema_of_result("", shape));
  const sql::TableSchema layout = VIDU_TRY(catalog::new_table_schema("", named_columns.columns, {}, {}, {}, {}, {}));
  const std::optional<AggregateScanPlan> plan = VIDU_TRY(plan_aggregate_scan(over, layout, cancel));
  if (!plan) return Out();
  sql::InterruptContext ctx{cancel, 0};
  const std::vector<sql::Value> values = VIDU_TRY(evaluate_function_arguments(*source.from_args, ctx));
  sql::JsonRowCursor rows = VIDU_TRY(sql::JsonRowCursor::open(source.from, values, cancel ? &ctx : nullptr));
  return Out(VIDU_TRY(aggregate_function_rows(*plan, over, layout, rows, cancel)));
}

}  // namespace

Result<std::optional<RewrittenSource>, sql::SqlError> rewrite_table_function_source(
    const catalog::Catalog& catalog, const sql::SelectStmt& block, const SharedNameMap& named,
    SubqueryRunner& runner, const CancelToken* cancel) {
  const sql::SelectStmt source = VIDU_TRY(with_evaluated_arguments(block, runner));
  if (auto folded = VIDU_TRY(fold_set_returning_rows(source, block, cancel))) {
    RewrittenSource out;
    out.answered = std::move(*folded);
    return std::optional<RewrittenSource>(std::move(out));
  }
  std::optional<TableFunctionRows> rows = VIDU_TRY(evaluate_table_function_source(catalog, source, cancel));
  if (!rows) return std::optional<RewrittenSource>();
  std::vector<sql::Collation> collations(rows->columns.size(), sql::Collation::Binary);
  auto result = std::make_shared<IntermediateResult>(
      IntermediateResult{std::move(rows->columns), std::move(rows->rows), std::move(collations)});
  RewrittenSource out{over_registered_rows(block, std::move(rows->source_name)), named, result, std::nullopt};
  out.named[kInternalName] = std::move(result);
  return std::optional<RewrittenSource>(std::move(out));
}

}  // namespace viduvurar::exec
