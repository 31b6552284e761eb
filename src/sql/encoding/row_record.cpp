/*
 * Encodes rows of SQL values into the record format and decodes cells back into views or owned
 * values. To write a cell, its size is computed first, the buffer is grown, and the payload
 * writers then fill raw memory without bounds checks, so the size and write functions must agree
 * byte for byte. Reading goes from header to null bitmap to cells. Cells have no stored offsets,
 * so reaching position n means stepping over the non-NULL cells before it. NULL has no cell and
 * must be handled before the cell writers are called.
 */
#include "sql/encoding/row_record.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

SqlError record_error(const char* text) { return SqlError::invalid_value(text); }

std::uint32_t checked_u32(std::size_t n) {
  VIDU_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(), "cell payload exceeds the 32-bit length field");
  return static_cast<std::uint32_t>(n);
}

// Counts the marker and tag, plus a 4-byte length for variable-width tags, and must match
// write_array_payload. For [7, NULL] with an INTEGER 7 the elements take 2 + 8 = 10 and 1 bytes,
// so with the 4-byte count the payload is 15 bytes.
std::size_t array_element_size(const Value& e) {
  if (e.is_null()) return 1;
  const auto tag = static_cast<std::uint8_t>(key_tag_of(e.tag()));
  if (is_fixed_width_tag(tag)) return 2 + fixed_width_of(tag);
  return 6 + variable_cell_payload_size(e);
}

// Writes tag and, for variable-width tags, the length; returns where the payload goes.
std::uint8_t* put_cell_head(const Value& v, std::size_t payload, std::uint8_t* out) {
  const auto tag = static_cast<std::uint8_t>(key_tag_of(v.tag()));
  *out++ = tag;
  if (!is_fixed_width_tag(tag)) {
    store_le32(out, checked_u32(payload));
    out += 4;
  }
  return out;
}

Result<Value, SqlError> decode_array_at(ByteView payload, int depth);

Result<Value, SqlError> decode_column_at_depth(std::uint8_t tag, ByteView payload, int depth) {
  // The common fixed-width cells, straight to a Value.
  if (payload.size() == 8) {
    const auto bits = load_le64(payload.data());
    // Eight bytes alone do not settle the type: an 8-byte TEXT or BLOB payload also gets here and
    // falls through to the general decoding below.
    switch (static_cast<KeyTag>(tag)) {
      case KeyTag::Integer: return Value::integer(static_cast<std::int64_t>(bits));
      case KeyTag::Real: return Value::real(std::bit_cast<double>(bits));
      case KeyTag::Timestamp: return Value::timestamp(static_cast<std::int64_t>(bits));
      default: break;
    }
  }
  // Arrays are taken out before cell_to_value, because to_owned_value would send them to
  // decode_array_cell, which starts again at depth 0 and would defeat the nesting limit.
  if (tag == static_cast<std::uint8_t>(KeyTag::Array)) return decode_array_at(payload, depth);
  const ValueRef ref = VIDU_TRY(cell_to_value(tag, payload));
  return to_owned_value(ref);
}

Result<Value, SqlError> decode_array_at(ByteView p, int depth) {
  // Bounds the recursion: the outermost array has depth 0, so kMaxArrayNesting levels decode and
  // one more is refused.
  if (depth >= kMaxArrayNesting) return Err{record_error("array nesting too deep")};
  if (p.size() < 4) return Err{record_error("truncated array length")};
  const std::uint32_t count = load_le32(p.data());
  std::size_t pos = 4;
  // Each element takes at least its marker byte, so a count above the remaining bytes cannot be
  // right. Checking before reserve keeps a damaged count from asking for a huge allocation.
  if (count > p.size() - pos) return Err{record_error("truncated array elements")};
  std::vector<Value> elements;
  elements.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos >= p.size()) return Err{record_error("truncated array elements")};
    const std::uint8_t marker = p[pos++];
    if (marker == 0xFF) {
      elements.emplace_back();
      continue;
    }
    if (marker != 0x00) return Err{record_error("invalid array element marker")};
    if (pos >= p.size()) return Err{record_error("truncated array element")};
    const std::uint8_t tag = p[pos++];
    std::size_t len;
    if (is_fixed_width_tag(tag)) {
      len = fixed_width_of(tag);
      // pos is at most p.size() here, so the subtraction cannot wrap, whereas a sum of pos and a
      // large length could where size_t has 32 bits.
      if (p.size() - pos < len) return Err{record_error("truncated fixed-width array element")};
    } else {
      if (p.size() - pos < 4) return Err{record_error("truncated array element length")};
      len = load_le32(p.data() + pos);
      pos += 4;
      if (p.size() - pos < len) return Err{record_error("truncated variable-width array element")};
    }
    elements.push_back(VIDU_TRY(decode_column_at_depth(tag, p.subspan(pos, len), depth + 1)));
    pos += len;
  }
  return Value::array(std::move(elements));
}

}  // namespace

// ---- Writers ----

std::size_t variable_cell_payload_size(const Value& v) {
  // A VECTOR is a u16 count plus 4 bytes per float, so 3 floats take 2 + 12 = 14 bytes. An ARRAY
  // is a u32 count plus its elements, and nested arrays come back here through array_element_size.
  switch (v.tag()) {
    case ValueTag::Vector: return 2 + 4 * v.as_vector().size();
    case ValueTag::Array: {
      std::size_t n = 4;
      for (const Value& e : v.as_array()) n += array_element_size(e);
      return n;
    }
    default: return v.as_bytes().size();
  }
}

std::size_t cell_payload_size(const Value& v) {
  const auto tag = static_cast<std::uint8_t>(key_tag_of(v.tag()));
  return is_fixed_width_tag(tag) ? fixed_width_of(tag) : variable_cell_payload_size(v);
}

void write_array_payload(std::span<const Value> elements, std::uint8_t* out) {
  store_le32(out, checked_u32(elements.size()));
  out += 4;
  for (const Value& e : elements) {
    if (e.is_null()) {
      *out++ = 0xFF;
      continue;
    }
    *out++ = 0x00;
    // The size serves twice, as the length in the cell head and as the step to the next element,
    // because write_cell_payload does not return where it stopped.
    const std::size_t size = cell_payload_size(e);
    out = put_cell_head(e, size, out);
    write_cell_payload(e, out);
    out += size;
  }
}

void write_cell_payload(const Value& v, std::uint8_t* out) {
  switch (v.tag()) {
    // Callers record NULL elsewhere: as a bitmap bit in a row, or as the 0xFF marker in an array.
    case ValueTag::Null: VIDU_ASSERT(false, "a NULL value has no cell"); return;
    case ValueTag::Boolean: *out = v.as_bool() ? 1 : 0; return;
    case ValueTag::Integer:
    case ValueTag::Time:
    case ValueTag::Timestamp: store_le64(out, static_cast<std::uint64_t>(v.i64_unchecked())); return;
    case ValueTag::Real: store_le64(out, std::bit_cast<std::uint64_t>(v.real_unchecked())); return;
    case ValueTag::Date: store_le32(out, static_cast<std::uint32_t>(v.as_date())); return;
    case ValueTag::Interval: {
      const Interval iv = v.interval_unchecked();
      store_le32(out, static_cast<std::uint32_t>(iv.months));
      store_le32(out + 4, static_cast<std::uint32_t>(iv.days));
      store_le64(out + 8, static_cast<std::uint64_t>(iv.micros));
      return;
    }
    case ValueTag::Vector: {
      const auto f = v.as_vector();
      store_le16(out, static_cast<std::uint16_t>(f.size()));
      for (std::size_t i = 0; i < f.size(); ++i)
        store_le32(out + 2 + 4 * i, std::bit_cast<std::uint32_t>(f[i]));
      return;
    }
    case ValueTag::Array: write_array_payload(v.as_array(), out); return;
    default: {
      const std::string_view b = v.bytes_unchecked();
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!b.empty()) std::memcpy(out, b.data(), b.size());
      return;
    }
  }
}

void encode_column_cell(const Value& v, ByteBuffer& out) {
  // An INTEGER appends 1 + 8 = 9 bytes, the TEXT 'abc' 1 + 4 + 3 = 8. The start is kept as an
  // offset because resize may move the buffer; the pointer is taken only afterwards.
  const std::size_t size = cell_payload_size(v);
  const std::size_t at = out.size();
  const bool fixed = is_fixed_width_tag(static_cast<std::uint8_t>(key_tag_of(v.tag())));
  out.resize(at + 1 + (fixed ? 0 : 4) + size);
  std::uint8_t* payload = put_cell_head(v, size, out.data() + at);
  write_cell_payload(v, payload);
}

void encode_row_record(std::span<const Value> values, ByteBuffer& out) {
  VIDU_ASSERT(values.size() <= kMaxRecordPositions, "row record with more than 32767 positions");
  out.clear();
  // Rounds up to whole bytes: 10 positions need 17 / 8 = 2, so the cells start at offset 4. Bits
  // start as 0, not NULL, and a NULL at position 9 sets bit 1 of out[3].
  const std::size_t bitmap = (values.size() + 7) / 8;
  out.resize(2 + bitmap, 0);
  store_le16(out.data(), static_cast<std::uint16_t>(values.size() | kCompactFlag));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_null()) {
      out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else {
      encode_column_cell(values[i], out);
    }
  }
}

Result<void, SqlError> encode_insert_row(const RowTemplate& tmpl, std::span<const Value> values,
                                         ByteBuffer& out) {
  if (values.size() > kMaxRecordPositions) {
    return Err{
        SqlError::invalid_value(fmt::format("encoded row exceeds {} physical columns", kMaxRecordPositions))};
  }
  // The slots are searched for NULL before anything is copied: a NULL has no cell, so the
  // template's fixed offsets would no longer fit and the whole row is encoded afresh.
  for (const RowTemplate::Slot& s : tmpl.slots) {
    VIDU_ASSERT(s.value_index < values.size(), "row template slot beyond the row");
    if (values[s.value_index].is_null()) {
      encode_row_record(values, out);
      return {};
    }
  }
  out.assign(tmpl.bytes.begin(), tmpl.bytes.end());
  for (const RowTemplate::Slot& s : tmpl.slots) {
    const Value& v = values[s.value_index];
    // The slot has room for exactly the 8 bytes of an INTEGER, so other types are refused. By then
    // out already holds the copied template, and its contents count only on success.
    if (v.tag() != ValueTag::Integer) {
      return Err{SqlError::type_mismatch("Integer", fmt_data_type(type_of(v)))};
    }
    VIDU_ASSERT(s.offset + 8 <= out.size(), "row template slot beyond the template");
    store_le64(out.data() + s.offset, static_cast<std::uint64_t>(v.as_int()));
  }
  return {};
}

Result<void, SqlError> replace_row_column(ByteView record, std::size_t i, const Value& v, ByteBuffer& out) {
  // The record must not view the bytes of out, which is cleared before the cells are read.
  const RecordHeader h = VIDU_TRY(read_record_header(record));
  if (i >= kMaxRecordPositions) {
    return Err{SqlError::invalid_value(
        fmt::format("encoded row column index must be less than {}", kMaxRecordPositions))};
  }
  const std::size_t old_count = h.count;
  // A position past the stored ones extends the record, even when v is NULL. With 3 stored
  // positions and i = 9 the new count is 10 and the bitmap grows from 1 to 2 bytes.
  const std::size_t new_count = std::max(old_count, i + 1);
  const std::size_t old_bitmap = (old_count + 7) / 8, new_bitmap = (new_count + 7) / 8;
  out.clear();
  // Filling with 0xFF makes positions in the added bitmap bytes NULL, so those skipped between
  // old_count and i read as NULL.
  out.resize(2 + new_bitmap, 0xFF);
  store_le16(out.data(), static_cast<std::uint16_t>(new_count | kCompactFlag));
  std::memcpy(out.data() + 2, record.data() + 2, old_bitmap);
  // Unused bits in the last old byte, left 0 by encode_row_record, now become real positions and
  // must be set. For old_count 3, 0xFF << 3 gives 0xF8 in a byte, marking positions 3 to 7 NULL.
  if (i >= old_count && old_count % 8 != 0) {
    out[2 + old_bitmap - 1] |= static_cast<std::uint8_t>(0xFF << (old_count % 8));
  }
  // This reference is used up before cells are appended, since growing out may invalidate it.
  std::uint8_t& bits = out[2 + i / 8];
  const auto bit = static_cast<std::uint8_t>(1u << (i % 8));
  bits = v.is_null() ? (bits | bit) : (bits & ~bit);

  std::size_t pos = h.cells_offset;
  for (std::size_t p = 0; p < old_count; ++p) {
    // A NULL position has no cell, so pos stays put. If it is the one being replaced, the new cell
    // goes in here to keep the cells in position order.
    if (record_position_is_null(record, p)) {
      if (p == i && !v.is_null()) encode_column_cell(v, out);
      continue;
    }
    // The replaced cell is read too, because its length is needed to find the next one.
    const Cell c = VIDU_TRY(read_column_cell(record, pos, h.compact));
    pos = c.next;
    if (p == i) {
      if (!v.is_null()) encode_column_cell(v, out);
      continue;
    }
    // A fixed-width cell loses its length field in the compact form, so a
    // length other than the tag's width (possible only without the compact
    // flag) would shift every later cell: refuse it as the readers do.
    if (is_fixed_width_tag(c.tag) && c.payload.size() != fixed_width_of(c.tag)) {
      return Err{record_error("invalid fixed-width column length")};
    }
    out.push_back(c.tag);
    if (!is_fixed_width_tag(c.tag)) {
      std::uint8_t len[4];
      store_le32(len, checked_u32(c.payload.size()));
      out.insert(out.end(), len, len + 4);
    }
    out.insert(out.end(), c.payload.begin(), c.payload.end());
  }
  if (i >= old_count && !v.is_null()) encode_column_cell(v, out);
  return {};
}

bool patch_cell_in_place(std::span<std::uint8_t> record, CellLocation cell, bool compact, const Value& v) {
  if (v.is_null()) return false;
  VIDU_ASSERT(cell.tag_offset < cell.payload_start && cell.payload_start <= cell.payload_end &&
                  cell.payload_end <= record.size(),
              "cell location outside the record");
  const auto tag = static_cast<std::uint8_t>(key_tag_of(v.tag()));
  if (cell_payload_size(v) != cell.payload_end - cell.payload_start) return false;
  // Equal size is not enough in a compact record: an INTEGER and an 8-byte TEXT have equal
  // payloads, but only the TEXT has a length field. Without the compact flag both have one, so the
  // tag may change class.
  if (compact && is_fixed_width_tag(tag) != is_fixed_width_tag(record[cell.tag_offset])) return false;
  record[cell.tag_offset] = tag;
  write_cell_payload(v, record.data() + cell.payload_start);
  return true;
}

// ---- Readers ----

std::size_t record_cell_after(ByteView record, std::size_t pos, bool compact) noexcept {
  // 0 can stand for damage because a real end offset is at least 1, as the tag byte alone moves it
  // past pos.
  std::size_t start = 0, len = 0;
  return locate_record_cell(record, pos, compact, start, len) ? 0 : start + len;
}

Result<RecordHeader, SqlError> read_record_header(ByteView record) {
  if (record.size() < 2) return Err{record_error("row data too short")};
  const std::uint16_t raw = load_le16(record.data());
  const std::uint16_t count = raw & 0x7FFF;
  const std::size_t cells = 2 + (count + 7u) / 8;
  // Once this holds, record_position_is_null can read the bit of a stored position without a
  // bounds check of its own.
  if (record.size() < cells) return Err{record_error("truncated null bitmap")};
  return RecordHeader{count, (raw & kCompactFlag) != 0, cells};
}

Result<Cell, SqlError> read_column_cell(ByteView record, std::size_t pos, bool compact) {
  std::size_t start = 0, len = 0;
  if (const char* why = locate_record_cell(record, pos, compact, start, len)) return Err{record_error(why)};
  return Cell{record[pos], record.subspan(start, len), start, start + len};
}

Result<ValueRef, SqlError> cell_to_value(std::uint8_t tag, ByteView p) {
  // Without the compact flag the length comes from the record and may differ from the tag's width,
  // so this check has to precede the loads from p.
  const auto fixed = [&](std::size_t width) -> Result<void, SqlError> {
    if (p.size() != width) return Err{record_error("invalid fixed-width column length")};
    return {};
  };
  switch (static_cast<KeyTag>(tag)) {
    case KeyTag::Blob:
    case KeyTag::Jsonb:
    case KeyTag::TsVector:
    case KeyTag::TsQuery:
    case KeyTag::Array:
    case KeyTag::Vector: return ValueRef::of_bytes(value_tag_of(static_cast<KeyTag>(tag)), as_chars(p));
    case KeyTag::Text:
      if (!is_valid_utf8(as_chars(p))) return Err{record_error("invalid UTF-8 in column")};
      return ValueRef::of_bytes(ValueTag::Text, as_chars(p));
    case KeyTag::Json:
      if (!is_valid_utf8(as_chars(p))) return Err{record_error("invalid UTF-8 in JSON column")};
      return ValueRef::of_bytes(ValueTag::Json, as_chars(p));
    case KeyTag::Boolean: VIDU_TRY(fixed(1)); return ValueRef::of_i64(ValueTag::Boolean, p[0] != 0);
    case KeyTag::Integer:
    case KeyTag::Time:
    case KeyTag::Timestamp:
      VIDU_TRY(fixed(8));
      return ValueRef::of_i64(value_tag_of(static_cast<KeyTag>(tag)),
                              static_cast<std::int64_t>(load_le64(p.data())));
    case KeyTag::Real:
      VIDU_TRY(fixed(8));
      return ValueRef::of_real(std::bit_cast<double>(load_le64(p.data())));
    case KeyTag::Date:
      VIDU_TRY(fixed(4));
      // Going through int32 extends the sign: a stored 0xFFFFFFFF becomes -1 and not
      // 4,294,967,295.
      return ValueRef::of_i64(ValueTag::Date, static_cast<std::int32_t>(load_le32(p.data())));
    case KeyTag::Interval:
      VIDU_TRY(fixed(16));
      return ValueRef::of_interval(Interval{static_cast<std::int32_t>(load_le32(p.data())),
                                            static_cast<std::int32_t>(load_le32(p.data() + 4)),
                                            static_cast<std::int64_t>(load_le64(p.data() + 8))});
    // NULL belongs in the bitmap, so a cell carrying this tag is refused like one with an unknown
    // tag.
    case KeyTag::Null: break;
  }
  return Err{SqlError::invalid_value(fmt::format("unknown column type tag: {}", tag))};
}

Result<Value, SqlError> to_owned_value(const ValueRef& r) {
  switch (r.tag()) {
    case ValueTag::Null: return Value();
    case ValueTag::Integer: return Value::integer(r.i64());
    case ValueTag::Boolean: return Value::boolean(r.i64() != 0);
    case ValueTag::Time: return Value::time(r.i64());
    case ValueTag::Date: return Value::date(static_cast<std::int32_t>(r.i64()));
    case ValueTag::Timestamp: return Value::timestamp(r.i64());
    case ValueTag::Real: return Value::real(r.real());
    case ValueTag::Interval: return Value::interval(r.interval());
    case ValueTag::Array: return decode_array_cell(as_bytes_of(r.bytes()));
    case ValueTag::Vector: return decode_vector_cell(as_bytes_of(r.bytes()));
    default: return Value::bytes(r.tag(), r.bytes());
  }
}

Result<Value, SqlError> decode_row_column(std::uint8_t tag, ByteView payload) {
  return decode_column_at_depth(tag, payload, 0);
}

Result<void, SqlError> decode_cell_general(std::uint8_t tag, ByteView payload, Value& slot) {
  slot = VIDU_TRY(decode_column_at_depth(tag, payload, 0));
  return {};
}

Result<Value, SqlError> decode_array_cell(ByteView payload) { return decode_array_at(payload, 0); }

Result<Value, SqlError> decode_vector_cell(ByteView p) {
  if (p.size() < 2) return Err{record_error("truncated vector")};
  const std::size_t count = load_le16(p.data());
  // The count is at most 65,535, so the sum stays at or below 262,142 and cannot overflow.
  if (p.size() < 2 + 4 * count) return Err{record_error("truncated vector payload")};
  float* out = nullptr;
  Value v = Value::vector_uninit(count, &out);
  if (count) std::memcpy(out, p.data() + 2, 4 * count);  // little-endian IEEE floats on every supported host
  static_assert(std::endian::native == std::endian::little, "vector payloads are copied as host floats");
  return v;
}

Result<std::optional<ValueRef>, SqlError> decode_column_at(ByteView record, std::size_t n) {
  const RecordHeader h = VIDU_TRY(read_record_header(record));
  if (n >= h.count) return std::optional<ValueRef>{};
  std::size_t pos = h.cells_offset;
  for (std::size_t p = 0; p < n; ++p) {
    if (record_position_is_null(record, p)) continue;
    const std::size_t next = record_cell_after(record, pos, h.compact);
    // The quick step only says that the cell is damaged; reading it again through read_column_cell
    // yields the error text, at a cost paid on the failing path alone.
    if (next == 0) return Err{read_column_cell(record, pos, h.compact).error()};
    pos = next;
  }
  if (record_position_is_null(record, n)) return std::optional<ValueRef>{ValueRef()};
  const Cell c = VIDU_TRY(read_column_cell(record, pos, h.compact));
  return std::optional<ValueRef>{VIDU_TRY(cell_to_value(c.tag, c.payload))};
}

}  // namespace viduvurar::sql
