// A VECTOR cell of a stored record read in place: where a column's cell sits
// in the record, and the components of one row's cell without building a
// value for it.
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
  if (tag != static_cast<std::uint8_t>(sql::KeyTag::Vector) || payload.size() < 2) return nullptr;
  const std::size_t n = load_le16(payload.data());
  if (n != dimension || payload.size() < 2 + 4 * n) return nullptr;
  return payload.data();
}

}  // namespace viduvurar::exec
