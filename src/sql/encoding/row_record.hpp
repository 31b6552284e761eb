// The row record: how a table row's non-key columns are stored as one B+ tree
// value. Columns are addressed by physical position; a record written before
// a column was added simply stores fewer positions.
//
//   offset 0       u16 LE header: bits 0-14 the stored position count n, bit 15 the compact flag
//   offset 2       ceil(n/8) bytes null bitmap (bit i%8 of byte i/8 set: position i is NULL)
//   then           one cell per non-NULL position, in order: a key tag (KeyTag), then
//                  the payload; compact records give tags 3..9 (BOOLEAN .. INTERVAL) no
//                  length field, every other cell has a u32 LE length first.
//
// Writers always produce compact records; readers accept both forms.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

inline constexpr std::size_t kMaxRecordPositions = 32767;
inline constexpr std::uint16_t kCompactFlag = 0x8000;

// ---- Writers ----

// Clears `out` and writes a compact record of the values (at most 32,767).
void encode_row_record(std::span<const Value> values, ByteBuffer& out);
// Appends one compact cell of a non-NULL value.
void encode_column_cell(const Value& v, ByteBuffer& out);
// The payload size of a non-NULL value's cell (fixed widths included).
std::size_t cell_payload_size(const Value& v);
// The payload size of a variable-width cell (TEXT, BLOB, JSON*, TS*, ARRAY, VECTOR).
std::size_t variable_cell_payload_size(const Value& v);
// Fill exactly cell_payload_size(v) / the array payload size bytes at `out`.
void write_cell_payload(const Value& v, std::uint8_t* out);
void write_array_payload(std::span<const Value> elements, std::uint8_t* out);

// The INSERT fast path's prepared record (built by the compiled INSERT plan):
// a complete compact record for the statement's constant parts, and per
// parameterised INTEGER column the value index and the offset of its 8-byte
// payload inside `bytes`.
struct RowTemplate {
  struct Slot {
    std::uint32_t value_index;
    std::uint32_t offset;
  };
  ByteBuffer bytes;
  std::vector<Slot> slots;
};

// Copies the template and stores each slot's INTEGER; a NULL in any slot
// falls back to encode_row_record.
Result<void, SqlError> encode_insert_row(const RowTemplate& tmpl, std::span<const Value> values,
                                         ByteBuffer& out);

// A new compact record equal to `record` with position i replaced by v.
Result<void, SqlError> replace_row_column(ByteView record, std::size_t i, const Value& v, ByteBuffer& out);

struct CellLocation {
  std::size_t tag_offset;
  std::size_t payload_start;
  std::size_t payload_end;
};
// Overwrites one cell when v has the same payload size (and, in a compact
// record, the same fixed/variable class); false changes nothing.
bool patch_cell_in_place(std::span<std::uint8_t> record, CellLocation cell, bool compact, const Value& v);

// ---- Readers ----

struct RecordHeader {
  std::uint16_t count;  // stored positions
  bool compact;
  std::size_t cells_offset;  // where the first cell starts
};
// "row data too short" / "truncated null bitmap".
Result<RecordHeader, SqlError> read_record_header(ByteView record);
inline bool record_position_is_null(ByteView record, std::size_t i) noexcept {
  return (record[2 + i / 8] >> (i % 8)) & 1;
}

struct Cell {
  std::uint8_t tag;
  ByteView payload;
  std::size_t payload_offset;
  std::size_t next;  // offset after the cell
};
// Finds the cell at `pos`: its payload start and length, or the damage text
// ("truncated column data" / "truncated column value").
inline const char* locate_record_cell(ByteView record, std::size_t pos, bool compact, std::size_t& start,
                                      std::size_t& len) noexcept {
  const std::size_t size = record.size();
  if (pos >= size) return "truncated column data";
  const std::uint8_t tag = record[pos];
  start = pos + 1;
  if (compact && is_fixed_width_tag(tag)) {
    len = fixed_width_of(tag);
  } else {
    if (size - start < 4) return "truncated column data";
    len = load_le32(record.data() + start);
    start += 4;
  }
  if (size - start < len) return "truncated column value";
  return nullptr;
}
Result<Cell, SqlError> read_column_cell(ByteView record, std::size_t pos, bool compact);
// The offset after the cell at `pos` without building it, or 0 when the cell
// is damaged (read_column_cell then names the damage).
std::size_t record_cell_after(ByteView record, std::size_t pos, bool compact) noexcept;

Result<Value, SqlError> decode_row_column(std::uint8_t tag, ByteView payload);
Result<Value, SqlError> decode_array_cell(ByteView payload);
// decode_row_column into `slot` (the out-of-line part of decode_cell_into).
Result<void, SqlError> decode_cell_general(std::uint8_t tag, ByteView payload, Value& slot);

// Stores the value of one cell in `slot`: the fixed-width kinds straight
// from their bytes when the payload has the tag's width, everything else
// (and any damage) through decode_row_column.
[[gnu::always_inline]] inline Result<void, SqlError> decode_cell_into(std::uint8_t tag, ByteView payload,
                                                                      Value& slot) {
  if (is_fixed_width_tag(tag) && payload.size() == fixed_width_of(tag)) {
    const std::uint8_t* p = payload.data();
    switch (static_cast<KeyTag>(tag)) {
      case KeyTag::Integer: slot = Value::integer(static_cast<std::int64_t>(load_le64(p))); return {};
      case KeyTag::Real: slot = Value::real(std::bit_cast<double>(load_le64(p))); return {};
      case KeyTag::Timestamp: slot = Value::timestamp(static_cast<std::int64_t>(load_le64(p))); return {};
      case KeyTag::Time: slot = Value::time(static_cast<std::int64_t>(load_le64(p))); return {};
      case KeyTag::Date: slot = Value::date(static_cast<std::int32_t>(load_le32(p))); return {};
      case KeyTag::Boolean: slot = Value::boolean(p[0] != 0); return {};
      default: break;
    }
  }
  return decode_cell_general(tag, payload, slot);
}

Result<Value, SqlError> decode_vector_cell(ByteView payload);

// A cell viewed without copying; it lives no longer than the record bytes.
// ARRAY and VECTOR keep their raw payload, checked only by to_owned_value.
class ValueRef {
 public:
  ValueRef() = default;
  static ValueRef of_i64(ValueTag t, std::int64_t v) noexcept {
    ValueRef r;
    r.tag_ = t;
    r.i_ = v;
    return r;
  }
  static ValueRef of_real(double v) noexcept {
    ValueRef r;
    r.tag_ = ValueTag::Real;
    r.real_ = v;
    return r;
  }
  static ValueRef of_interval(Interval v) noexcept {
    ValueRef r;
    r.tag_ = ValueTag::Interval;
    r.iv_ = v;
    return r;
  }
  static ValueRef of_bytes(ValueTag t, std::string_view b) noexcept {
    ValueRef r;
    r.tag_ = t;
    r.bytes_ = b;
    return r;
  }

  ValueTag tag() const noexcept { return tag_; }
  bool is_null() const noexcept { return tag_ == ValueTag::Null; }
  std::int64_t i64() const noexcept { return i_; }  // INTEGER, BOOLEAN, TIME, DATE, TIMESTAMP
  double real() const noexcept { return real_; }
  Interval interval() const noexcept { return iv_; }
  std::string_view bytes() const noexcept { return bytes_; }  // byte kinds, raw ARRAY / VECTOR payload

 private:
  ValueTag tag_ = ValueTag::Null;
  union {
    std::int64_t i_ = 0;
    double real_;
    Interval iv_;
  };
  std::string_view bytes_;
};

Result<ValueRef, SqlError> cell_to_value(std::uint8_t tag, ByteView payload);
Result<Value, SqlError> to_owned_value(const ValueRef& ref);

// The cell at position n: a ValueRef (NULL included), or nullopt when the
// record stores n or fewer positions.
Result<std::optional<ValueRef>, SqlError> decode_column_at(ByteView record, std::size_t n);

// Where the cell at position n is, read in place (no value built, nothing
// checked inside the cell): Found with its tag and payload, Null, Absent
// (the record stores n or fewer positions), or Damaged where
// decode_column_at fails (it names the damage) on the way to the cell.
enum class CellAt : std::uint8_t { Found, Null, Absent, Damaged };
inline CellAt locate_column_at(ByteView record, std::size_t n, std::uint8_t& tag, ByteView& payload) noexcept {
  const std::size_t size = record.size();
  if (size < 2) return CellAt::Damaged;
  const std::uint16_t raw = load_le16(record.data());
  const std::size_t count = raw & 0x7FFF;
  const bool compact = (raw & kCompactFlag) != 0;
  std::size_t pos = 2 + (count + 7) / 8;
  if (size < pos) return CellAt::Damaged;
  if (n >= count) return CellAt::Absent;
  std::size_t start = 0, len = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (record_position_is_null(record, p)) continue;
    if (locate_record_cell(record, pos, compact, start, len)) return CellAt::Damaged;
    pos = start + len;
  }
  if (record_position_is_null(record, n)) return CellAt::Null;
  if (locate_record_cell(record, pos, compact, start, len)) return CellAt::Damaged;
  tag = record[pos];
  payload = record.subspan(start, len);
  return CellAt::Found;
}

}  // namespace viduvurar::sql
