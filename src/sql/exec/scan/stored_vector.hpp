// A VECTOR cell of a stored record read in place: where a column's cell sits
// in the record, and the components of one row's cell without building a
// value for it (also together with a number test on another cell of the
// row, in one pass over the record).
//
// A stored vector cell's payload is its component count (2 bytes, little
// endian) followed by that many little-endian floats. Only a cell that is
// exactly a VECTOR of the expected dimension is read in place; anything else
// (a record older than the column, a damaged cell, another type, another
// dimension) answers nullptr, and the caller takes the evaluator, which
// gives that row's value or error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/vector_distance.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::exec {

// The distance a vector operator computes (<->, <#>, <=>); any other
// operator is taken for <=>, so callers test with is_vector_distance first.
inline bool is_vector_distance(sql::BinOp op) noexcept {
  return op == sql::BinOp::VectorL2 || op == sql::BinOp::VectorInner || op == sql::BinOp::VectorCosine;
}
inline eval::VectorDistanceKind vector_distance_kind(sql::BinOp op) noexcept {
  return op == sql::BinOp::VectorL2      ? eval::VectorDistanceKind::L2
         : op == sql::BinOp::VectorInner ? eval::VectorDistanceKind::Inner
                                         : eval::VectorDistanceKind::Cosine;
}

// The record position of the stored column `column`; none for a generated
// column (it has no cell).
inline std::optional<std::size_t> stored_vector_position(const sql::TableSchema& table, std::uint16_t column) {
  const plan::StoredCells cells = plan::stored_cells(table);
  for (std::size_t i = 0; i < cells.slots.size(); ++i) {
    if (cells.slots[i] == column) return cells.positions[i];
  }
  return std::nullopt;
}

// The payload of a cell (its tag and payload) when it is a stored VECTOR of
// `dimension` components, else nullptr.
[[gnu::always_inline]] inline const std::uint8_t* vector_cell_payload(std::uint8_t tag, ByteView payload,
                                                                      std::size_t dimension) noexcept {
  if (tag != static_cast<std::uint8_t>(sql::KeyTag::Vector) || payload.size() < 2) return nullptr;
  const std::size_t n = load_le16(payload.data());
  if (n != dimension || payload.size() < 2 + 4 * n) return nullptr;
  return payload.data();
}

// The payload of the cell at record position `position` when it is a stored
// VECTOR of `dimension` components (they start 2 bytes in), else nullptr;
// `null` is set for a NULL cell.
[[gnu::always_inline]] inline const std::uint8_t* stored_vector_payload(ByteView record, std::size_t position,
                                                                        std::size_t dimension, bool& null) noexcept {
  null = false;
  std::uint8_t tag = 0;
  ByteView payload;
  switch (sql::locate_column_at(record, position, tag, payload)) {
    case sql::CellAt::Null: null = true; return nullptr;
    case sql::CellAt::Found: break;
    default: return nullptr;
  }
  return vector_cell_payload(tag, payload, dimension);
}

// A row under one number test (the WHERE) and its stored vector, read in one
// pass over the record's cells: the verdict decide_number_cells gives the
// test, and where it holds, `payload` and `null` as stored_vector_payload
// sets them (nullptr when the test does not hold). The vector's column may
// come before or after the tested one; the same column for both is
// Undecided, as is anything decide_number_cells leaves undecided.
[[gnu::always_inline]] inline CellVerdict tested_vector_payload(const NumberCellTest& test, ByteView record,
                                                                std::size_t position, std::size_t dimension,
                                                                const std::uint8_t*& payload, bool& null) noexcept {
  payload = nullptr;
  null = false;
  const std::size_t size = record.size();
  if (size < 2) return CellVerdict::Undecided;
  const std::uint16_t raw = load_le16(record.data());
  const std::size_t count = raw & 0x7FFF;
  if ((raw & sql::kCompactFlag) == 0 || test.position >= count || test.position == position)
    return CellVerdict::Undecided;
  std::size_t pos = 2 + (count + 7) / 8;
  if (size < pos) return CellVerdict::Undecided;
  std::size_t vector_at = 0;  // the vector cell's offset, once passed
  if (position < test.position) {
    if (!skip_record_cells(record, pos, 0, position)) return CellVerdict::Undecided;
    vector_at = pos;
    if (!skip_record_cells(record, pos, position, test.position)) return CellVerdict::Undecided;
  } else if (!skip_record_cells(record, pos, 0, test.position)) {
    return CellVerdict::Undecided;
  }
  const CellVerdict verdict = sql::record_position_is_null(record, test.position)
                                  ? CellVerdict::Fails
                                  : number_cell_verdict(test, record, pos);
  if (verdict != CellVerdict::Holds) return verdict;
  if (position > test.position) {
    // Past the stored positions the vector is absent; a damaged cell on the
    // way leaves it unread: the caller's general path reads either.
    if (position >= count || !skip_record_cells(record, pos, test.position, position)) return verdict;
    vector_at = pos;
  }
  if (sql::record_position_is_null(record, position)) {
    null = true;
    return verdict;
  }
  std::size_t start = 0, len = 0;
  if (!sql::locate_record_cell(record, vector_at, true, start, len))
    payload = vector_cell_payload(record[vector_at], record.subspan(start, len), dimension);
  return verdict;
}

}  // namespace viduvurar::exec
