// ORDER BY over materialised rows: the key work that needs the evaluator
// (key rows, per-item collations, output-column references) on top of the
// sort kernels of sql/sort.
//
// Before projection (order_rows, order_rows_limited) an ORDER BY of one
// plain column is compared in place, one NOCASE or RTRIM column (or a
// COLLATE over a bare column) through once-normalised text keys, anything
// else through key rows: one value per item, each item's expression
// evaluated once per row. After projection (eval_order_keys,
// resolve_output_order_keys, order_key_collations) key rows hold the
// expression items evaluated on the input rows and the output-column items
// copied from the projected rows.
//
// Ordinals are range-checked before any other work, also over no rows.
// Rows move once, after the order is known; on any error (evaluation or a
// tripped token) the rows are as they were. The token is tested before
// every 256th row of key work and inside the sorts as sql/sort says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

using plan::Row;

// Sorts all rows stably by the items, evaluated against `layout`.
// `slots`, when given, answers the input slots the items read (as for every
// evaluation below).
Result<void, sql::SqlError> order_rows(std::vector<Row>& rows, std::span<const sql::OrderByItem> items,
                                       std::span<const sql::ColumnDef> layout, std::span<const sql::Value> params,
                                       const CancelToken* token, eval::InputSlotProvider* slots = nullptr);

// Brings the first `keep` rows of the order to the front, in order, and
// truncates to keep (keep at or above the row count sorts everything).
Result<void, sql::SqlError> order_rows_limited(std::vector<Row>& rows, std::span<const sql::OrderByItem> items,
                                               std::span<const sql::ColumnDef> layout, std::uint64_t keep,
                                               std::span<const sql::Value> params, const CancelToken* token,
                                               eval::InputSlotProvider* slots = nullptr);

// The column of a single-item ORDER BY that compares by the plain value
// order (its collation neither NOCASE nor RTRIM), or none.
std::optional<std::size_t> single_plain_column(std::span<const sql::OrderByItem> items,
                                               const eval::ColumnScope& scope);
// The column and collation of a single-item ORDER BY over a NOCASE or RTRIM
// column, or of COLLATE written over a bare column (any collation), or none.
std::optional<std::pair<std::size_t, sql::Collation>> single_collated_column(
    std::span<const sql::OrderByItem> items, const eval::ColumnScope& scope);

// One key row per row: an ordinal copies that value ("ORDER BY position {}
// out of range" past the row), an output name copies the named value ("ORDER
// BY column `{}` is outside the row" past the row), anything else evaluates.
Result<std::vector<Row>, sql::SqlError> eval_order_key_rows(std::span<const Row> rows,
                                                            std::span<const sql::OrderByItem> items,
                                                            const eval::ColumnScope& scope,
                                                            std::span<const sql::Value> params,
                                                            const CancelToken* token,
                                                            eval::InputSlotProvider* slots = nullptr);
Result<sql::Value, sql::SqlError> order_key_of_row(const sql::OrderByItem& item, std::span<const sql::Value> row,
                                                   const eval::ColumnScope& scope, std::span<const sql::Value> params,
                                                   const CancelToken* token, eval::InputSlotProvider* slots = nullptr);
// One collation per item: an ordinal's or output name's column, else the
// item's COLLATE, else the collation of the column it reads, else BINARY.
std::vector<sql::Collation> order_item_collations(std::span<const sql::OrderByItem> items,
                                                  const eval::ColumnScope& scope);

// Key rows before projection: items naming an output column hold NULL until
// resolve_output_order_keys fills them.
Result<std::vector<Row>, sql::SqlError> eval_order_keys(std::span<const Row> rows,
                                                        std::span<const sql::OrderByItem> items,
                                                        std::span<const sql::ColumnDef> input,
                                                        std::span<const sql::Value> params,
                                                        const CancelToken* token,
                                                        eval::InputSlotProvider* slots = nullptr);
// Resolves every item against the output columns (errors before any key row
// changes) and copies the projected values of the output-column items.
Result<void, sql::SqlError> resolve_output_order_keys(std::vector<Row>& key_rows, std::span<const Row> projected,
                                                      std::span<const sql::OrderByItem> items,
                                                      std::span<const sql::ColumnDef> output,
                                                      const CancelToken* token);
Result<std::vector<sql::Collation>, sql::SqlError> order_key_collations(std::span<const sql::OrderByItem> items,
                                                                        std::span<const sql::ColumnDef> input,
                                                                        std::span<const sql::ColumnDef> output);
// One collation per output column of a SELECT list (`*` items: every input column's).
std::vector<sql::Collation> key_collations(const std::vector<sql::SelectItem>& items,
                                           const eval::ColumnScope& scope);

}  // namespace viduvurar::exec
