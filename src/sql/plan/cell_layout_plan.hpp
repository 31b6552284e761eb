// Building the direct cell layout (sql/encoding/cell_layout.hpp) of a
// table's columns: which output slot each needed column goes to, the
// physical record position of each needed non-key column and, when every
// cell up to the last needed one has fixed width, their byte offsets.
//
// A layout exists only for a table whose primary key has exactly one column
// and for columns that are neither VIRTUAL nor carry a DEFAULT (a record
// older than the column would need the DEFAULT, which the layout does not
// evaluate); a column listed twice refuses it too. The expected cell tag of
// a slot is its column's type as a cell tag; dropped slots keep tag 0 (never
// fixed-width).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sql/encoding/cell_layout.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

struct LayoutColumn {
  std::uint16_t column;  // table column position
  std::uint16_t output;  // output slot
};

// The layout, or none when it is refused.
std::optional<sql::CellLayout> build_cell_layout(const sql::TableSchema& table, std::span<const LayoutColumn> columns);

// The same with column i of `columns` going to output slot i.
std::optional<sql::CellLayout> build_cell_layout_for(const sql::TableSchema& table,
                                                     std::span<const std::uint16_t> columns);

// Every column of the table, each to its own slot (the full decoder's row).
std::optional<sql::CellLayout> whole_row_cell_layout(const sql::TableSchema& table);

// The layout of a decoder's columns, each to its own slot of a row of the
// table's width; with `with_key` the key column too (a decode plan fills it
// whether needed or not). None when the decoder computes anything (VIRTUAL
// columns, DEFAULTs of older rows) or the table has no layout.
std::optional<sql::CellLayout> decoder_cell_layout(const sql::TableSchema& table, const RowDecoder& decoder,
                                                   bool with_key = false);

}  // namespace viduvurar::plan
