// A direct reader of the needed cells of a stored row, for tables whose
// primary key has exactly one column: the key value from the row key and
// each needed record cell by its physical position, written straight into
// the caller's output slots without a decode plan.
//
// FixedCells is the shortcut for records whose cells up to the last needed
// one all have fixed width (BOOLEAN 1 + 1, INTEGER, REAL, TIME, TIMESTAMP
// 1 + 8, DATE 1 + 4, INTERVAL 1 + 16 bytes): every needed cell then sits at
// a byte offset known in advance. A record takes the shortcut only when
//   - its header is exactly `header` (the table's physical slot count with
//     the compact flag: written under the current definition, compact),
//   - no slot 0..P of `null_mask` is NULL (P the highest needed position),
//   - the cell of every slot 0..P carries its expected tag at its offset
//     (`slot_tags`), so a cell stored with another type can never shift the
//     offsets, and the record is long enough;
// any other record is read by the cell walk, with the same values.
//
// Invariants of a layout (the planner's builder keeps them):
//   - `cell_positions` strictly ascending, `cell_outputs` beside them;
//   - no needed column has a DEFAULT or is VIRTUAL, so a position the record
//     does not store (a row older than ADD COLUMN) reads NULL;
//   - `fixed->cells` in `cell_positions` order; every entry but the last one
//     is fixed-width; `fixed->slot_tags` holds the tags of slots 0..P.
// A layout is read-only once built and serves every row of one scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

struct FixedCellEntry {
  bool fixed = true;           // a fixed-width payload (else u32 length first)
  std::uint8_t width = 0;      // payload width when fixed
  std::uint32_t offset = 0;    // of the tag byte, from the start of the cell area
  std::uint16_t output = 0;    // output slot
  std::uint8_t tag = 0;        // expected cell tag
};

struct FixedCells {
  std::vector<std::uint8_t> null_mask;  // ceil(slots / 8) bytes, bits 0..P set
  std::vector<FixedCellEntry> cells;
  std::uint16_t header_len = 0;         // 2 + null_mask.size()
  std::uint16_t header = 0;             // slot count | compact flag
  std::vector<std::uint8_t> slot_tags;  // expected tags of slots 0..P (each fixed-width but P's)
};

struct CellLayout {
  bool key_needed = false;
  std::uint16_t key_output = 0;
  std::vector<std::uint32_t> cell_positions;  // physical, ascending
  std::vector<std::uint16_t> cell_outputs;
  std::optional<FixedCells> fixed;
  std::uint16_t needed_count = 0;
  bool key_is_integer = false;
  bool in_order = false;  // output = key, then the cells as stored
};

// The fixed cell size (tag byte + payload) of a cell tag, or 0 when the tag
// has variable width.
std::uint32_t fixed_cell_size(std::uint8_t tag) noexcept;

// Writes the layout's key value and cells into `out` at their output slots
// (every slot the layout names is written; others are left as they were).
// Errors: the key and cell decoding errors ("row data too short", "truncated
// null bitmap", "truncated column data", ...).
Result<void, SqlError> read_layout_cells(const CellLayout& layout, ByteView key, ByteView record,
                                         std::span<Value> out);
// The same, but JSONB and TSVECTOR cells are written as values borrowed from
// `record` (Value::borrowed): `out` is then valid only while `record` is,
// i.e. for the visitor call that handed the record over. Only a scan's own
// reused row, read by reference by the expressions of that row and never
// moved out of, may be filled this way; anything that escapes it is a copy,
// and copies own their bytes.
Result<void, SqlError> read_layout_cells_borrowed(const CellLayout& layout, ByteView key, ByteView record,
                                                  std::span<Value> out);

}  // namespace viduvurar::sql
