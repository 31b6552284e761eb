// The output columns of a SELECT list, derived from the columns of its input
// rows, and the resolution of an ORDER BY item to an output column.
//
// build_select_output_columns: a `*` item contributes one column per input
// column (name, type, nullability and collation copied, nothing else); an
// expression item contributes one column named by its alias or, without one,
// its SQL text, typed by infer_select_item_type, nullable, collated by its
// explicit COLLATE, else by the collation of the column it reads, else
// BINARY. Positions are the output indexes.
//
// resolve_order_by_item: an ordinal must be below the output column count
// ("ORDER BY position {} out of range" shows the position as written, 1-based);
// an output name resolves in the output scope (its ambiguity and not-found
// errors unchanged); an item with neither is an input expression (none).
//
// All three are stateless and never change their inputs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

std::vector<sql::ColumnDef> build_select_output_columns(const std::vector<sql::SelectItem>& items,
                                                        std::span<const sql::ColumnDef> input);

// INTEGER for COUNT(*) and COUNT, REAL for AVG, a literal's own type, an
// input column's type (matched byte for byte by name, "qualifier.name" for a
// qualified reference); NULL (no static type) for everything else.
sql::DataType infer_select_item_type(const sql::Expr& e, std::span<const sql::ColumnDef> input);

Result<std::optional<std::size_t>, sql::SqlError> resolve_order_by_item(const sql::OrderByItem& item,
                                                                        const eval::ColumnScope& output_scope);

}  // namespace viduvurar::exec
