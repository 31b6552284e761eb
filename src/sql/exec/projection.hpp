// SELECT-list projection: the output names and one output row per input row.
//
// Three strategies, cheapest first: pass the rows through (a lone `*`, or a
// list naming every input column in order), move values by input slot (plain
// column references, no slot twice), or evaluate every item per row. The
// pass-through and slot strategies consume the input rows; evaluation
// leaves them to the caller. Names: an item's alias, else its expression's
// SQL text; `*` contributes the input column names.
//
// Cancellation: the row loops test the token before row 0, 256, 512, ...
// and once more when the rows are done; a tripped token fails with
// Interrupted and no partial result is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

using plan::Row;

struct Projection {
  std::vector<std::string> names;
  std::vector<Row> rows;
};

// `input` describes the input rows: one column per slot (name as visible,
// possibly qualified "t.a"; `position` its slot); `input_scope`, when given,
// is build_column_scope(input), kept by a caller that runs the same layout
// again and again. With `slots`, input slots are read through it (items are
// then never moved by slot). Items evaluate under the run's `params`.
Result<Projection, sql::SqlError> project_rows(std::span<const sql::ColumnDef> input,
                                               const std::vector<sql::SelectItem>& items, std::vector<Row>& rows,
                                               std::span<const sql::Value> params, const CancelToken* cancel,
                                               const eval::ColumnScope* input_scope = nullptr,
                                               eval::InputSlotProvider* slots = nullptr);

// How project_rows projects one SELECT list over one input layout, and the
// output names, worked out without the rows (prepare_projection) by a caller
// that projects the same list over the same layout again and again (a
// compiled plan): project_prepared over it gives what project_rows gives.
// `reads_slots` says the rows will be projected with an InputSlotProvider.
struct PreparedProjection {
  enum class Strategy : std::uint8_t { PassThrough, Slots, Evaluate };
  std::vector<std::string> names;
  Strategy strategy = Strategy::Evaluate;
  std::vector<std::uint32_t> slots;  // Slots: the input slot of each output column
};
PreparedProjection prepare_projection(std::span<const sql::ColumnDef> input,
                                      const std::vector<sql::SelectItem>& items,
                                      const eval::ColumnScope* input_scope, bool reads_slots);
// `names`: the prepared names (moved out of a copy, or the prepared value
// itself when used once); `slots` must be null exactly when the projection
// was prepared with `reads_slots` false.
Result<Projection, sql::SqlError> project_prepared(std::vector<std::string> names, const PreparedProjection& prepared,
                                                   std::span<const sql::ColumnDef> input,
                                                   const std::vector<sql::SelectItem>& items, std::vector<Row>& rows,
                                                   std::span<const sql::Value> params, const CancelToken* cancel,
                                                   const eval::ColumnScope* input_scope = nullptr,
                                                   eval::InputSlotProvider* slots = nullptr);

// The output column names of a SELECT list: an item's alias, else its
// expression's SQL text; `*` contributes the input column names.
std::vector<std::string> projection_names(std::span<const sql::ColumnDef> input,
                                          const std::vector<sql::SelectItem>& items);

// One changed row: INSERT has the new image, DELETE the old, UPDATE both.
struct RowChange {
  std::optional<Row> old_row;
  std::optional<Row> new_row;
};

// The RETURNING result, one row per change, in order, under the run's `params`.
Result<Projection, sql::SqlError> project_returning(const sql::TableSchema& table,
                                                    const std::vector<sql::SelectItem>& items,
                                                    const std::vector<RowChange>& changes,
                                                    std::span<const sql::Value> params, const CancelToken* cancel);

}  // namespace viduvurar::exec
