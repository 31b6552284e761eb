#include "sql/exec/select/table_function_rewrite.hpp"

#include <memory>

#include "sql/exec/table_function_source.hpp"

namespace viduvurar::exec {

Result<std::optional<RewrittenSource>, sql::SqlError> rewrite_table_function_source(
    const catalog::Catalog& catalog, const sql::SelectStmt& block, const SharedNameMap& named,
    const CancelToken* cancel) {
  std::optional<TableFunctionRows> rows = VIDU_TRY(evaluate_table_function_source(catalog, block, cancel));
  if (!rows) return std::optional<RewrittenSource>();
  static constexpr const char* kInternalName = "__reduvez_from_0";
  std::vector<sql::Collation> collations(rows->columns.size(), sql::Collation::Binary);
  auto result = std::make_shared<const IntermediateResult>(
      IntermediateResult{std::move(rows->columns), std::move(rows->rows), std::move(collations)});
  RewrittenSource out{block, named};
  out.named[kInternalName] = std::move(result);
  out.block.from = kInternalName;
  out.block.from_alias = std::move(rows->source_name);
  out.block.from_args.reset();
  out.block.from_json_table.reset();
  return std::optional<RewrittenSource>(std::move(out));
}

}  // namespace viduvurar::exec
