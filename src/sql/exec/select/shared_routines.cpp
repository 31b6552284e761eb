/*
 * Answers questions about a table from its schema, and opens a tree that may not exist. The schema
 * lookups read only their arguments: the value that stands for a column a record lacks, the column
 * an expression names, and the place of a column in the record. The functions share no state and
 * need no order of calls.
 */
#include "sql/exec/select/shared_routines.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

AbsentColumnValue absent_column_value(const sql::TableSchema& table, std::size_t column) {
  VIDU_ASSERT(column < table.columns.size(), "absent column inside the table");
  const sql::ColumnDef& c = table.columns[column];
  // A column without a default gives the empty result, which is distinct from NotConstant: that
  // one means a default exists but no single value can stand for it here.
  if (!c.default_expr) return std::nullopt;
  if (!plan::is_pushdown_safe(*c.default_expr)) return AbsentColumnValue(NotConstant{});
  auto v = eval::eval_with_fresh_context(*c.default_expr, nullptr);
  if (!v.ok()) return AbsentColumnValue(NotConstant{});
  auto converted = sql::coerce_checked(std::move(v).value(), c.data_type, table.strict);
  // A default that converts to NULL in a NOT NULL column counts as NotConstant too, so no caller
  // receives a NULL the column forbids.
  if (!converted.ok() || (converted->is_null() && !c.nullable)) return AbsentColumnValue(NotConstant{});
  return AbsentColumnValue(std::move(converted).value());
}

Result<std::optional<storage::TableEntry>, storage::StorageError> open_tree_if_present(storage::ReadTxn& snapshot,
                                                                                       std::string_view name) {
  if (is_cancelled(snapshot.cancel())) return Err{storage::StorageError::interrupted()};
  auto opened = snapshot.open_table(name);
  if (!opened.ok()) {
    // Only a missing table becomes the empty result; every other storage error goes back to the
    // caller.
    if (opened.error().is(storage::StorageError::Kind::TableNotFound)) return std::optional<storage::TableEntry>();
    return Err{std::move(opened).error()};
  }
  if (is_cancelled(snapshot.cancel())) return Err{storage::StorageError::interrupted()};
  return std::optional<storage::TableEntry>(*opened);
}

const sql::ColumnDef* select_table_column(const sql::Expr& e, const sql::SelectStmt& s,
                                          const sql::TableSchema& table) {
  std::string_view name;
  if (const auto* c = e.as<sql::ex::Column>()) {
    name = c->name;
  } else if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
    // An alias hides the table's own name: after FROM t AS a, a.x matches and t.x gives null.
    const std::string_view visible = s.from_alias ? std::string_view(*s.from_alias) : std::string_view(s.from);
    if (!sql::ascii_iequals(q->table, visible)) return nullptr;
    name = q->column;
  } else {
    return nullptr;
  }
  return catalog::find_column(table.columns, name);
}

// The two lists run in parallel. With non_key_columns {0, 2} and physical_position_of {1, 0},
// column 2 is found at index 1 and sits at position 0. A key column trips the assertion.
std::size_t record_position(const sql::TableSchema& table, std::uint16_t column) {
  const auto it = std::find(table.non_key_columns.begin(), table.non_key_columns.end(), column);
  VIDU_ASSERT(it != table.non_key_columns.end(), "every non-key column has a record position");
  return table.physical_position_of[static_cast<std::size_t>(it - table.non_key_columns.begin())];
}

}  // namespace viduvurar::exec
