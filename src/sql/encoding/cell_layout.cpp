/*
 * Reads the needed values of one stored row into the output slots a CellLayout names. The key
 * value goes first, taken from the row key; the rest come from the record, by precomputed offsets
 * when the layout has them and the record fits, otherwise by walking its cells from the front. The
 * offset reader may give up after writing some slots, which does no harm because a successful walk
 * writes each needed slot again. Both entry points run the same templates and differ only in the
 * borrow flag.
 */
#include "sql/encoding/cell_layout.hpp"

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"

namespace viduvurar::sql {

namespace {

Result<Value, SqlError> key_value(const CellLayout& layout, ByteView key) {
  // A key that is empty or starts with another tag goes to the general decoder even when the
  // layout expects an integer, so the flag only picks a shorter path.
  if (layout.key_is_integer && !key.empty() && key[0] == static_cast<std::uint8_t>(KeyTag::Integer))
    return Value::integer(VIDU_TRY(decode_key_int(key.subspan(1))).value);
  return VIDU_TRY(decode_key_value(key)).value;
}

// One needed cell into its slot; with kBorrow a JSONB or TSVECTOR cell is
// viewed in the record (Value::borrowed) instead of copied.
template <bool kBorrow>
[[gnu::always_inline]] inline Result<void, SqlError> read_cell(std::uint8_t tag, ByteView payload, Value& slot) {
  if constexpr (kBorrow) {
    if (tag == static_cast<std::uint8_t>(KeyTag::Jsonb) || tag == static_cast<std::uint8_t>(KeyTag::TsVector)) {
      slot = Value::borrowed(value_tag_of(static_cast<KeyTag>(tag)), as_chars(payload));
      return {};
    }
  }
  return decode_cell_into(tag, payload, slot);
}

// The shortcut: false when the record does not have the layout's shape.
template <bool kBorrow>
Result<bool, SqlError> read_fixed(const FixedCells& f, ByteView record, std::span<Value> out) {
  const std::size_t size = record.size();
  // header_len is 2 plus the mask length, so this size test also covers the two-byte header load
  // and the bitmap reads below.
  if (size < f.header_len || load_le16(record.data()) != f.header) return false;
  for (std::size_t i = 0; i < f.null_mask.size(); ++i)
    if (record[2 + i] & f.null_mask[i]) return false;
  const std::uint8_t* cells = record.data() + f.header_len;
  const std::size_t room = size - f.header_len;
  std::size_t at = 0;
  for (std::uint8_t tag : f.slot_tags) {
    // Each tag must match before its size moves `at` on: an INTEGER then a BOOLEAN put the third
    // tag at 9 + 2 = 11.
    if (at >= room || cells[at] != tag) return false;
    at += fixed_cell_size(tag);  // 0 for the last slot's variable tag: it is the last one checked
  }
  for (const FixedCellEntry& c : f.cells) {
    std::size_t start = c.offset + 1;
    std::size_t len = c.width;
    if (!c.fixed) {
      if (room < start + 4) return false;
      len = load_le32(cells + start);
      start += 4;
    }
    // Testing room < start first keeps the unsigned subtraction from wrapping; an INTEGER at
    // offset 0 has start 1 and len 8, so it needs room 9.
    if (room < start || room - start < len) return false;
    VIDU_TRY(read_cell<kBorrow>(c.tag, ByteView(cells + start, len), out[c.output]));
  }
  return true;
}

// The cell walk: every needed position in one forward pass; positions the
// record does not store read NULL.
template <bool kBorrow>
Result<void, SqlError> read_walk(const CellLayout& layout, ByteView record, std::span<Value> out) {
  const RecordHeader h = VIDU_TRY(read_record_header(record));
  const std::span<const std::uint32_t> positions = layout.cell_positions;
  std::size_t want = 0;
  std::size_t pos = h.cells_offset;
  for (std::size_t p = 0; p < h.count && want < positions.size(); ++p) {
    const bool wanted = positions[want] == p;
    // A NULL has no cell in the record, so `pos` stays where it is for the next position.
    if (record_position_is_null(record, p)) {
      if (wanted) out[layout.cell_outputs[want++]] = Value();
      continue;
    }
    std::size_t start = 0, len = 0;
    if (const char* why = locate_record_cell(record, pos, h.compact, start, len))
      return Err{SqlError::invalid_value(why)};
    if (wanted) VIDU_TRY(read_cell<kBorrow>(record[pos], record.subspan(start, len), out[layout.cell_outputs[want++]]));
    pos = start + len;
  }
  for (; want < positions.size(); ++want) out[layout.cell_outputs[want]] = Value();
  return {};
}

template <bool kBorrow>
Result<void, SqlError> read_cells(const CellLayout& layout, ByteView key, ByteView record, std::span<Value> out) {
  if (layout.key_needed) out[layout.key_output] = VIDU_TRY(key_value(layout, key));
  if (layout.cell_positions.empty()) return {};
  if (layout.fixed && VIDU_TRY(read_fixed<kBorrow>(*layout.fixed, record, out))) return {};
  return read_walk<kBorrow>(layout, record, out);
}

}  // namespace

std::uint32_t fixed_cell_size(std::uint8_t tag) noexcept {
  return is_fixed_width_tag(tag) ? 1 + fixed_width_of(tag) : 0;
}

Result<void, SqlError> read_layout_cells(const CellLayout& layout, ByteView key, ByteView record,
                                         std::span<Value> out) {
  return read_cells<false>(layout, key, record, out);
}

Result<void, SqlError> read_layout_cells_borrowed(const CellLayout& layout, ByteView key, ByteView record,
                                                  std::span<Value> out) {
  return read_cells<true>(layout, key, record, out);
}

}  // namespace viduvurar::sql
