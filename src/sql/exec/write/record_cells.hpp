// Column-level work on stored row records (format: sql/encoding/row_record.hpp),
// so that the update paths patch single cells instead of decoding and
// re-encoding whole rows.
//
// RecordCellCache: an incremental locator over one record. It parses the
// header on first use and remembers the bounds of every slot located so far
// in slot order, so each cell of a record is stepped over at most once while
// the cache is valid. Any patch that re-lays the record resets it; a patch
// that overwrites a cell at unchanged size keeps it (no position moved).
//
// RecordHandle: a record being patched with its cache. Over a writable view
// of stored bytes (a leaf cell or an overflow buffer) the length must never
// change: a patch that would change it fails and leaves the bytes as they
// were. Over an owned copy a re-laid record is swapped with the caller's
// scratch buffer, so the two buffers alternate and nothing is allocated per
// patch once both have grown.
//
// Slots are addressed by physical position; a slot at or beyond a record's
// slot count (a row written before a column was added) reads as NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

// (logical column index, physical position) of a stored column an
// expression reads.
struct InputColumn {
  std::uint16_t logical = 0;
  std::uint32_t physical = 0;
};

struct CellBounds {
  std::int64_t tag = -1;  // -1: a NULL slot
  std::size_t tag_offset = 0;
  std::size_t payload_start = 0;
  std::size_t payload_end = 0;
  bool is_null() const noexcept { return tag < 0; }
};

struct RecordCellCache {
  bool parsed = false;
  bool compact = false;
  std::size_t slots = 0;
  std::size_t next_offset = 0;  // where the first not yet located cell starts
  std::vector<CellBounds> located;

  void reset() noexcept {
    parsed = false;
    located.clear();
  }
};

class RecordHandle {
 public:
  // A writable view of stored bytes; its length is fixed.
  static RecordHandle view(std::span<std::uint8_t> bytes) {
    RecordHandle h;
    h.view_ = bytes;
    h.is_view_ = true;
    return h;
  }
  // An owned copy that may change length.
  static RecordHandle owned(sql::ByteBuffer bytes) {
    RecordHandle h;
    h.owned_ = std::move(bytes);
    return h;
  }

  bool is_view() const noexcept { return is_view_; }
  std::span<std::uint8_t> bytes() noexcept {
    return is_view_ ? view_ : std::span<std::uint8_t>(owned_.data(), owned_.size());
  }
  ByteView cbytes() const noexcept {
    return is_view_ ? ByteView(view_.data(), view_.size()) : ByteView(owned_.data(), owned_.size());
  }
  sql::ByteBuffer& owned_buffer() noexcept { return owned_; }
  sql::ByteBuffer take_owned() noexcept { return std::move(owned_); }
  RecordCellCache& cache() noexcept { return cache_; }

 private:
  RecordHandle() = default;
  std::span<std::uint8_t> view_;
  sql::ByteBuffer owned_;
  RecordCellCache cache_;
  bool is_view_ = false;
};

// The bounds of a slot, or nothing when the record stores no such slot.
// "row data too short" / "truncated null bitmap" for a damaged header.
Result<std::optional<CellBounds>, sql::SqlError> locate_record_cell(RecordCellCache& cache, ByteView record,
                                                                    std::size_t position);
// The value of a slot (NULL when absent): through decode_row_column, and
// through cell_to_value (fixed payload sizes checked).
Result<sql::Value, sql::SqlError> read_record_column(RecordCellCache& cache, ByteView record, std::size_t position);
Result<sql::Value, sql::SqlError> read_record_cell_value(RecordCellCache& cache, ByteView record,
                                                         std::size_t position);

// Stored values into row slots (at each input's logical index).
Result<void, sql::SqlError> load_input_columns(ByteView record, std::span<const InputColumn> inputs,
                                               std::vector<sql::Value>& slots);
Result<void, sql::SqlError> read_input_columns(RecordHandle& record, std::span<const InputColumn> inputs,
                                               std::vector<sql::Value>& slots);

// NULL stays NULL for a nullable column ("NOT NULL constraint failed: {}"
// otherwise); any other value is converted to the column's type.
Result<sql::Value, sql::SqlError> coerce_for_column(sql::Value v, const sql::ColumnDef& column, bool strict);

// Overwrites a non-NULL stored cell with a non-NULL value of the same
// payload size; false when it cannot (nothing changed).
Result<bool, sql::SqlError> try_patch_column_in_place(std::span<std::uint8_t> record, std::size_t position,
                                                      const sql::Value& v);

// The same over an owned record: when the cell cannot be overwritten, the
// record is re-laid into `scratch` and the two buffers are swapped.
Result<void, sql::SqlError> patch_owned_column(sql::ByteBuffer& record, std::size_t position, const sql::Value& v,
                                               sql::ByteBuffer& scratch);

// Whether a record stores every physical column of the table (it was not
// written before a column was added).
bool record_has_current_layout(const sql::TableSchema& table, ByteView record) noexcept;

// Writes a value into a slot: over the cell when the size allows, else by
// re-laying the record (on a view only at unchanged length: "fixed-width
// UPDATE changed the encoded row length").
Result<void, sql::SqlError> patch_record_column(RecordHandle& record, std::size_t position, const sql::Value& v,
                                                sql::ByteBuffer& scratch);

// Where a key lies against range bounds on its first primary-key column
// (primary_key_range_verdict). With `integer_key` the key must start with the
// INTEGER key tag ("not an integer key").
Result<KeyRangeVerdict, sql::SqlError> check_range_bounds(ByteView key, bool integer_key, std::size_t key_columns,
                                                        const std::vector<plan::KeyBound>& bounds);

// A bound of a single INTEGER key as a plain integer.
struct IntegerKeyBound {
  sql::BinOp op = sql::BinOp::Lt;
  std::int64_t value = 0;
};
// The bounds as plain integers, or nothing when one is not an INTEGER.
std::optional<std::vector<IntegerKeyBound>> integer_key_bounds(const std::vector<plan::KeyBound>& bounds);
// check_range_bounds for an INTEGER key and such bounds (same order, same verdicts).
Result<KeyRangeVerdict, sql::SqlError> check_integer_range_bounds(ByteView key, std::span<const IntegerKeyBound> bounds);

// A record written under an older, shorter layout (fewer slots than the
// table's physical columns), re-encoded in the current layout with the
// DEFAULTs of the columns it predates; nothing when it is already current.
Result<std::optional<sql::ByteBuffer>, sql::SqlError> normalize_record_layout(const sql::TableSchema& table,
                                                                              ByteView key, ByteView record);

}  // namespace viduvurar::exec
