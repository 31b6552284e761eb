// Decode plans built from a table definition: which key values and record
// cells of a stored row to decode into which row slots, the DEFAULTs of
// columns that older records predate, and the VIRTUAL generated columns to
// compute (with the columns they read added to the plan).
//
// A RowDecoder owns its plan together with the column scope its expressions
// are evaluated in; it is built once per access and then read-only, so one
// decoder serves every row of a scan. Rows decoded through a plan have the
// table's width; slots outside the plan are left as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/eval/row_decode.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

using Row = std::vector<sql::Value>;

// column * k, k * column, column * k + c, column + column; else General.
sql::GeneratedForm compile_generated_fast(const sql::Expr& e, const sql::TableSchema& table);

// The referenced column positions of an expression, ascending, no duplicates.
std::vector<std::uint16_t> referenced_columns(const sql::Expr& e, const sql::TableSchema& table);

struct RowDecoder {
  std::shared_ptr<const eval::ColumnScope> scope;
  eval::FullDecodePlan plan;
  std::vector<std::uint16_t> needed;  // after the closure over VIRTUAL dependencies, ascending
};

// A plan for the needed positions (each below the column count); the
// primary-key values are always decoded.
RowDecoder build_decode_plan(const sql::TableSchema& table, std::vector<std::uint16_t> needed,
                             std::shared_ptr<const eval::ColumnScope> scope = nullptr);
// Every column of the table.
RowDecoder build_full_decoder(const sql::TableSchema& table, std::shared_ptr<const eval::ColumnScope> scope = nullptr);
// The same plan without the listed positions (ascending): the second phase
// of a decode that first read a filter's columns.
RowDecoder decode_plan_remove_columns(RowDecoder decoder, const std::vector<std::uint16_t>& removed);

// Stops decoding the key values when the plan needs no primary-key column
// (the filter phase of a scan, whose rest plan decodes the key).
void drop_unneeded_key_slots(RowDecoder& decoder, const sql::TableSchema& table);

// A new row of the table's width, NULL outside the plan.
Result<Row, sql::SqlError> decode_row_with_plan(const RowDecoder& decoder, ByteView key, ByteView record,
                                                const CancelToken* cancel);
// Fills the plan's slots of an existing row.
Result<void, sql::SqlError> decode_into(const RowDecoder& decoder, ByteView key, ByteView record, Row& row,
                                        const CancelToken* cancel);

// Full-row decoding from the table definition alone (the write paths): every
// stored column, the DEFAULT of columns the record predates (none for
// dropped positions), then VIRTUAL columns evaluated in column order (a NULL
// result is stored as NULL here, without the NOT NULL test of the plan
// path). A reused row of the right length is reset in place.
Result<void, sql::SqlError> decode_row_into(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                            ByteView key, ByteView record, Row& row, const CancelToken* cancel);

// The stored cells of a table's columns in record order (dropped positions
// left out): made once by a caller that decodes many rows whole, so no row
// lists them again. A record written under an older layout reads the prefix
// of positions below its stored count.
struct StoredCells {
  std::vector<std::uint32_t> positions;  // strictly ascending
  std::vector<std::uint32_t> slots;      // the column of each position
};
StoredCells stored_cells(const sql::TableSchema& table);
// decode_row_into over cells made by stored_cells(table).
Result<void, sql::SqlError> decode_row_into(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                            const StoredCells& cells, ByteView key, ByteView record, Row& row,
                                            const CancelToken* cancel);
Result<Row, sql::SqlError> decode_row_values(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                             ByteView key, ByteView record, const CancelToken* cancel);

}  // namespace viduvurar::plan
