// Small routines several SELECT stages share.
//
// absent_column_value: what a row stored before a column existed holds in
// it: none when the column has no DEFAULT; not-constant when the DEFAULT is
// not pushdown-safe or fails to evaluate; otherwise the DEFAULT evaluated
// once without a row and converted to the column's type (a NULL for a NOT
// NULL column counts as failing).

#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct NotConstant {};
// none: no DEFAULT; NotConstant; or the value.
using AbsentColumnValue = std::optional<std::variant<NotConstant, sql::Value>>;

AbsentColumnValue absent_column_value(const sql::TableSchema& table, std::size_t column);

// A constant DEFAULT (pushdown-safe) must evaluate and convert to its
// column's type, else that error: checked when the column is defined, since
// every row written without the column, and every older row a later column
// leaves without it, would read the DEFAULT and fail with it.
Result<void, sql::SqlError> check_constant_default(const sql::ColumnDef& column, bool strict);



// The column a Column, or a QualifiedColumn under the FROM item's visible
// name (its alias, else the table name; ASCII case-insensitive), reads in
// `table`; null otherwise.
const sql::ColumnDef* select_table_column(const sql::Expr& e, const sql::SelectStmt& select,
                                          const sql::TableSchema& table);
// The physical record position of a non-key column.
std::size_t record_position(const sql::TableSchema& table, std::uint16_t column);

}  // namespace viduvurar::exec
