// Decoding stored rows (a key and a row record) into row slots: selected
// record positions in one forward pass, the filtered-scan decoder, the direct
// page-scan decoder with its precomputed fixed cell layout, and the compiled
// shortcuts of VIRTUAL generated columns.
//
// Absent-column DEFAULTs, general VIRTUAL expressions and the page-scan
// decoder's plan shapes need the expression evaluator: the evaluator layer
// builds them over these pieces (FullDecodePlan, decode_leaf_row).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// Which leading key values and which record positions go to which row slots.
struct DecodePlan {
  std::vector<std::uint32_t> key_slots;         // one per leading key value decoded
  std::vector<std::uint32_t> record_positions;  // strictly ascending
  std::vector<std::uint32_t> record_slots;      // one per record position
  bool strict = false;                          // the table's STRICT flag
};

// Decodes the listed positions (strictly ascending) straight into `row` at
// their slots: a NULL position writes NULL; positions at or past the stored
// count leave their slots untouched.
Result<void, SqlError> decode_record_cells(ByteView record, std::span<const std::uint32_t> positions,
                                           std::span<const std::uint32_t> slots, std::vector<Value>& row);
// One value per listed position; NULL for positions past the stored count.
Result<std::vector<Value>, SqlError> decode_record_columns(ByteView record,
                                                           std::span<const std::uint32_t> positions);

// The filtered-scan decoder: key values, then record positions, into `row`
// (which must already have the plan's width). On failure the row is cleared.
Result<void, SqlError> decode_filtered_row(const DecodePlan& plan, ByteView key, ByteView record,
                                           std::vector<Value>& row);

// A VIRTUAL generated column in a compiled form.
struct GeneratedForm {
  enum class Kind : std::uint8_t { General = 0, ScaleOffset = 1, Sum = 2 };
  Kind kind = Kind::General;
  std::uint32_t slot_a = 0;  // ScaleOffset: column; Sum: first column
  std::uint32_t slot_b = 0;  // Sum: second column
  std::int64_t k = 0;        // ScaleOffset: column * k + c
  std::int64_t c = 0;
};
// The value of a compiled form over the row (IntegerOverflow on overflow), or
// nullopt when the form does not apply (a slot holds something other than an
// INTEGER, or the form is General) and the expression must be evaluated.
std::optional<Result<Value, SqlError>> eval_generated_compiled(const GeneratedForm& form,
                                                               std::span<const Value> row);

// The precomputed cell positions of records with an expected shape.
struct FixedCell {
  std::uint32_t offset;        // from FixedCellLayout::cells_start
  std::uint8_t tag;            // the expected cell tag
  bool length_prefixed;        // a u32 length precedes the payload
  std::uint32_t fixed_length;  // the payload length when not length-prefixed
  std::uint32_t slot;
};
struct FixedCellLayout {
  std::uint16_t header;                 // the expected record header
  std::vector<std::uint8_t> null_mask;  // bitmap bits that must be clear
  std::uint32_t cells_start;
  std::vector<FixedCell> cells;
};
struct DirectRowShape {
  std::uint32_t width = 0;
  bool key_first = false;    // the key value is slot 0 and starts the row
  bool integer_key = false;  // the key is known to be one INTEGER
  std::optional<std::uint32_t> key_slot;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> slots;
  std::optional<FixedCellLayout> layout;
};
// Decodes a row of the shape's width into `row` (reused across calls).
Result<void, SqlError> decode_direct_row(const DirectRowShape& shape, ByteView key, ByteView record,
                                         std::vector<Value>& row);

// Marks in `marked` (grown to the layout's size) every column of a row
// layout that the expression names, so that a scan decodes only those. A bare
// name c marks the first column named c or ending in ".c"; t.c marks the
// column named "t.c", else the one column named exactly c if there is just
// one. Names compare byte for byte (callers pass lower-cased names).
// Subqueries are not entered; literals, parameters and position-bound
// references name no column.
void collect_column_refs(const Expr& e, std::span<const ColumnDef> layout, std::vector<bool>& marked);

}  // namespace viduvurar::sql
