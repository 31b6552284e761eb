#include "sql/exec/select/table_function_rewrite.hpp"

#include <memory>

#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/table_function_source.hpp"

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

}  // namespace

Result<std::optional<RewrittenSource>, sql::SqlError> rewrite_table_function_source(
    const catalog::Catalog& catalog, const sql::SelectStmt& block, const SharedNameMap& named,
    SubqueryRunner& runner, const CancelToken* cancel) {
  const sql::SelectStmt source = VIDU_TRY(with_evaluated_arguments(block, runner));
  std::optional<TableFunctionRows> rows = VIDU_TRY(evaluate_table_function_source(catalog, source, cancel));
  if (!rows) return std::optional<RewrittenSource>();
  static constexpr const char* kInternalName = "__reduvez_from_0";
  std::vector<sql::Collation> collations(rows->columns.size(), sql::Collation::Binary);
  auto result = std::make_shared<IntermediateResult>(
      IntermediateResult{std::move(rows->columns), std::move(rows->rows), std::move(collations)});
  RewrittenSource out{block, named, result};
  out.named[kInternalName] = std::move(result);
  out.block.from = kInternalName;
  out.block.from_alias = std::move(rows->source_name);
  out.block.from_args.reset();
  out.block.from_json_table.reset();
  return std::optional<RewrittenSource>(std::move(out));
}

}  // namespace viduvurar::exec
