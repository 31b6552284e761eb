/*
 * Answers questions about single columns of a table: what a row stored without the column reads,
 * whether a DEFAULT can be computed, which column an expression names and where a non-key column
 * lies in the record. constant_default serves both DEFAULT routines, so they evaluate and convert
 * alike and differ in handling failure: check_constant_default returns the error,
 * absent_column_value turns it into NotConstant.
 */
#include "sql/exec/shared_routines.hpp"

#include <algorithm>

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// The column's DEFAULT evaluated once without a row and converted to the
// column's type; none when there is no DEFAULT or it is not pushdown-safe.
Result<std::optional<sql::Value>, sql::SqlError> constant_default(const sql::ColumnDef& c, bool strict) {
  // An empty optional means the DEFAULT was not evaluated, which differs from an optional holding
  // a NULL value.
  if (!c.default_expr || !plan::is_pushdown_safe(*c.default_expr)) return std::optional<sql::Value>();
  sql::Value v = VIDU_TRY(eval::eval_with_fresh_context(*c.default_expr, eval::kNoParameters, nullptr));
  return std::optional<sql::Value>(VIDU_TRY(sql::coerce_checked(std::move(v), c.data_type, strict)));
}

}  // namespace

AbsentColumnValue absent_column_value(const sql::TableSchema& table, std::size_t column) {
  VIDU_ASSERT(column < table.columns.size(), "absent column inside the table");
  const sql::ColumnDef& c = table.columns[column];
  if (!c.default_expr) return std::nullopt;
  auto value = constant_default(c, table.strict);
  if (!value.ok() || !*value || ((*value)->is_null() && !c.nullable)) return AbsentColumnValue(NotConstant{});
  return AbsentColumnValue(std::move(**value));
}

Result<void, sql::SqlError> check_constant_default(const sql::ColumnDef& column, bool strict) {
  // Only the error matters here; a DEFAULT that is not pushdown-safe passes unevaluated.
  VIDU_TRY(constant_default(column, strict));
  return {};
}


const sql::ColumnDef* select_table_column(const sql::Expr& e, const sql::SelectStmt& s,
                                          const sql::TableSchema& table) {
  std::string_view name;
  if (const auto* c = e.as<sql::ex::Column>()) {
    name = c->name;
  } else if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
    // An alias hides the table name: under FROM t AS a, a.x is looked up and t.x gives null.
    const std::string_view visible = s.from_alias ? std::string_view(*s.from_alias) : std::string_view(s.from);
    if (!sql::ascii_iequals(q->table, visible)) return nullptr;
    name = q->column;
  } else {
    return nullptr;
  }
  return catalog::find_column(table.columns, name);
}

std::size_t record_position(const sql::TableSchema& table, std::uint16_t column) {
  const auto it = std::find(table.non_key_columns.begin(), table.non_key_columns.end(), column);
  VIDU_ASSERT(it != table.non_key_columns.end(), "every non-key column has a record position");
  // The index within non_key_columns selects the position: with non_key_columns {1, 3, 4}, column
  // 3 has index 1 and yields physical_position_of[1].
  return table.physical_position_of[static_cast<std::size_t>(it - table.non_key_columns.begin())];
}

}  // namespace viduvurar::exec
