#include "sql/exec/select/shared_routines.hpp"

#include "sql/convert/cast.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/plan/pushdown.hpp"

namespace viduvurar::exec {

AbsentColumnValue absent_column_value(const sql::TableSchema& table, std::size_t column) {
  VIDU_ASSERT(column < table.columns.size(), "absent column inside the table");
  const sql::ColumnDef& c = table.columns[column];
  if (!c.default_expr) return std::nullopt;
  if (!plan::is_pushdown_safe(*c.default_expr)) return AbsentColumnValue(NotConstant{});
  auto v = eval::eval_with_fresh_context(*c.default_expr, nullptr);
  if (!v.ok()) return AbsentColumnValue(NotConstant{});
  auto converted = sql::coerce_checked(std::move(v).value(), c.data_type, table.strict);
  if (!converted.ok() || (converted->is_null() && !c.nullable)) return AbsentColumnValue(NotConstant{});
  return AbsentColumnValue(std::move(converted).value());
}

Result<std::optional<storage::TableEntry>, storage::StorageError> open_tree_if_present(storage::ReadTxn& snapshot,
                                                                                       std::string_view name) {
  if (is_cancelled(snapshot.cancel())) return Err{storage::StorageError::interrupted()};
  auto opened = snapshot.open_table(name);
  if (!opened.ok()) {
    if (opened.error().is(storage::StorageError::Kind::TableNotFound)) return std::optional<storage::TableEntry>();
    return Err{std::move(opened).error()};
  }
  if (is_cancelled(snapshot.cancel())) return Err{storage::StorageError::interrupted()};
  return std::optional<storage::TableEntry>(*opened);
}

}  // namespace viduvurar::exec
