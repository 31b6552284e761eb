// Fuzz target: stored rows, a key and a row record, as the scans read them
// from leaf pages, through the record readers and the decode plans.
//
// Input: u8 flags, u8 slot rotation, u16 replaced position, u8 replacement
// kind, 8 bytes of layout tags, 16 bytes of generated-column form, u16 key
// length, the key, then the record (the rest).
//
// Oracles:
// - reading the record position by position (decode_column_at) agrees with
//   reading the whole record (decode_record_columns), value by value, and
//   one fails exactly when the other does;
// - a decoded record re-encodes to a compact record that decodes to the same
//   values and is its own re-encoding;
// - replace_row_column and patch_cell_in_place keep every other readable
//   position as it was, put the new value at its position and leave no
//   damage behind;
// - the filtered-scan decoder fills exactly the plan's slots with the key's
//   and the record's values, and clears the row on failure;
// - the direct decoder gives the same row with a fixed cell layout as
//   without it;
// - the compiled generated-column forms compute exact 64-bit results or
//   report the overflow.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"

namespace viduvurar::sql {
namespace {

using fuzz::Input;

// Positions looked at one by one; reading position p walks p cells.
constexpr std::size_t kMaxPositions = 256;

bool same(const Value& a, const Value& b) { return a.identical(b); }

// The value at position p read on its own, with NULL past the stored count.
Result<Value, SqlError> column_alone(ByteView record, std::size_t p) {
  const auto at = VIDU_TRY(decode_column_at(record, p));
  if (!at) return Value();
  return to_owned_value(*at);
}

// Positions 0..n-1, read one at a time; nullopt when any of them fails.
std::optional<std::vector<Value>> columns_alone(ByteView record, std::size_t n) {
  std::vector<Value> out;
  for (std::size_t p = 0; p < n; ++p) {
    auto v = column_alone(record, p);
    if (!v.ok()) return std::nullopt;
    out.push_back(std::move(v).value());
  }
  return out;
}

std::vector<std::uint32_t> iota(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

void check_whole_record(ByteView record, std::size_t count) {
  const std::size_t n = std::min(count, kMaxPositions);
  const auto alone = columns_alone(record, n);
  const auto whole = decode_record_columns(record, iota(n));
  FUZZ_CHECK(whole.ok() == alone.has_value());
  FUZZ_CHECK(column_alone(record, count).ok());  // past the stored count: NULL, nothing read
  if (!whole.ok()) return;
  for (std::size_t p = 0; p < n; ++p) FUZZ_CHECK(same((*whole)[p], (*alone)[p]));
  if (n != count) return;

  // Re-encoding: compact, same values, and a fixed point.
  ByteBuffer once;
  encode_row_record(*whole, once);
  const auto back = decode_record_columns(once, iota(n));
  FUZZ_CHECK(back.ok());
  for (std::size_t p = 0; p < n; ++p) FUZZ_CHECK(same((*back)[p], (*whole)[p]));
  ByteBuffer twice;
  encode_row_record(*back, twice);
  FUZZ_CHECK(twice == once);
}

Value draw_value(Input& in, ByteView record) {
  switch (in.u8() % 5) {
    case 0: return Value();
    case 1: return Value::integer(static_cast<std::int64_t>(in.u64()));
    case 2: return Value::text("fuzz");
    case 3: return Value::interval(Interval{1, 2, 3});
    default: {
      auto first = column_alone(record, 0);  // whatever the record holds first
      return first.ok() ? std::move(first).value() : Value::blob(std::string_view("\0x", 2));
    }
  }
}

// Position i of `after` reads as v; every other position of its first
// `count` reads as in `before` wherever `before` reads at all.
void require_one_changed(ByteView before, ByteView after, std::size_t count, std::size_t i, const Value& v) {
  const std::size_t n = std::min(count, kMaxPositions);
  for (std::size_t p = 0; p < n; ++p) {
    const auto now = column_alone(after, p);
    if (p == i) {
      FUZZ_CHECK(now.ok() && same(now.value(), v));
      continue;
    }
    const auto was = column_alone(before, p);
    if (was.ok()) FUZZ_CHECK(now.ok() && same(now.value(), was.value()));
  }
}

void check_replace(ByteView record, std::size_t count, std::size_t i, const Value& v) {
  ByteBuffer out;
  if (!replace_row_column(record, i, v, out).ok()) return;
  const std::size_t new_count = std::max(count, i + 1);
  const auto h = read_record_header(out);
  FUZZ_CHECK(h.ok() && h->count == new_count && h->compact);
  require_one_changed(record, out, new_count, i, v);
}

// patch_cell_in_place at the cell of position i (when it has one): on
// success position i reads as the new value and every other position as before.
void check_patch(ByteView record, std::size_t count, std::size_t i, const Value& v) {
  const auto h = read_record_header(record);
  if (!h.ok() || i >= count || record_position_is_null(record, i)) return;
  std::size_t pos = h->cells_offset;
  for (std::size_t p = 0; p < i; ++p) {
    if (record_position_is_null(record, p)) continue;
    pos = record_cell_after(record, pos, h->compact);
    if (pos == 0) return;
  }
  const auto cell = read_column_cell(record, pos, h->compact);
  if (!cell.ok()) return;
  std::vector<std::uint8_t> patched(record.begin(), record.end());
  const CellLocation at{pos, cell->payload_offset, cell->next};
  if (!patch_cell_in_place(patched, at, h->compact, v)) {
    FUZZ_CHECK(std::equal(patched.begin(), patched.end(), record.begin()));
    return;
  }
  require_one_changed(record, patched, count, i, v);
}

// A permutation of 0..width-1 by rotation.
std::vector<std::uint32_t> rotated_slots(std::size_t width, std::size_t by) {
  std::vector<std::uint32_t> s(width);
  for (std::size_t i = 0; i < width; ++i) s[i] = static_cast<std::uint32_t>((i + by) % width);
  return s;
}

// Plan: `keys` leading key values, then the record positions whose bits are set in `mask`.
void check_filtered(ByteView key, ByteView record, std::size_t keys, std::uint16_t mask, std::size_t rotation,
                    bool strict) {
  DecodePlan plan;
  plan.strict = strict;
  for (std::uint32_t p = 0; p < 16; ++p) {
    if ((mask >> p) & 1) plan.record_positions.push_back(p);
  }
  const std::size_t width = keys + plan.record_positions.size() + 1;  // one slot no step writes
  const auto slots = rotated_slots(width, rotation);
  plan.key_slots.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(keys));
  plan.record_slots.assign(slots.begin() + static_cast<std::ptrdiff_t>(keys),
                           slots.begin() + static_cast<std::ptrdiff_t>(keys + plan.record_positions.size()));
  const Value sentinel = Value::text("untouched");
  std::vector<Value> row(width, sentinel);
  const auto r = decode_filtered_row(plan, key, record, row);
  if (!r.ok()) {
    FUZZ_CHECK(row.empty());
    return;
  }
  FUZZ_CHECK(row.size() == width);
  const auto key_values = decode_key_values(key, keys);
  FUZZ_CHECK(key_values.ok());
  for (std::size_t j = 0; j < keys; ++j) FUZZ_CHECK(same(row[plan.key_slots[j]], (*key_values)[j]));
  const std::size_t count = read_record_header(record).ok() ? read_record_header(record)->count : 0;
  for (std::size_t j = 0; j < plan.record_positions.size(); ++j) {
    const std::size_t p = plan.record_positions[j];
    const Value& got = row[plan.record_slots[j]];
    if (p >= count) {
      FUZZ_CHECK(same(got, sentinel));
    } else {
      const auto alone = column_alone(record, p);
      FUZZ_CHECK(alone.ok() && same(got, alone.value()));
    }
  }
  FUZZ_CHECK(same(row[slots[width - 1]], sentinel));
}

// A layout for positions 0..L-1 of records whose first cells have the
// expected tags: fixed-width cells at known offsets, and at most one
// length-prefixed cell, which ends the layout.
FixedCellLayout make_layout(std::span<const std::uint8_t> tags, bool compact, std::size_t count,
                            std::span<const std::uint32_t> slots) {
  FixedCellLayout layout;
  layout.header = static_cast<std::uint16_t>(count | (compact ? kCompactFlag : 0));
  layout.cells_start = static_cast<std::uint32_t>(2 + (count + 7) / 8);
  std::uint32_t offset = 0;
  for (std::size_t j = 0; j < tags.size() && j < count && j < slots.size(); ++j) {
    const std::uint8_t tag = static_cast<std::uint8_t>(1 + tags[j] % 15);
    const bool fixed = is_fixed_width_tag(tag);
    const bool prefixed = !compact || !fixed;
    layout.cells.push_back({offset, tag, prefixed, fixed ? fixed_width_of(tag) : 0, slots[j]});
    if (prefixed && !fixed) break;  // the next offset depends on this cell's length
    offset += 1 + (prefixed ? 4 : 0) + fixed_width_of(tag);
  }
  layout.null_mask.assign((count + 7) / 8, 0);
  for (std::size_t j = 0; j < layout.cells.size(); ++j)
    layout.null_mask[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
  return layout;
}

void check_direct(ByteView key, ByteView record, std::uint8_t flags, std::size_t rotation,
                  std::span<const std::uint8_t> tags) {
  DirectRowShape shape;
  shape.key_first = (flags & 0x01) != 0;
  shape.integer_key = (flags & 0x02) != 0;
  const std::size_t cells = 1 + (flags >> 5);  // 1..8 record positions
  shape.width = static_cast<std::uint32_t>(cells + 2);
  const auto slots = rotated_slots(shape.width, rotation);
  // Slot 0 belongs to the key in the key-first form; the other slots are spread over the rest.
  std::vector<std::uint32_t> free_slots;
  for (std::uint32_t s : slots) {
    if (!(shape.key_first && s == 0)) free_slots.push_back(s);
  }
  if (!shape.key_first && (flags & 0x04)) {
    shape.key_slot = free_slots.back();
    free_slots.pop_back();
  }
  const FixedCellLayout layout =
      make_layout(tags, (flags & 0x08) != 0, cells + ((flags >> 4) & 1), free_slots);
  for (std::size_t j = 0; j < layout.cells.size(); ++j) {
    shape.positions.push_back(static_cast<std::uint32_t>(j));
    shape.slots.push_back(free_slots[j]);
  }

  std::vector<Value> plain_row;
  const auto plain = decode_direct_row(shape, key, record, plain_row);
  shape.layout = layout;
  std::vector<Value> fast_row;
  const auto fast = decode_direct_row(shape, key, record, fast_row);
  FUZZ_CHECK(plain.ok() == fast.ok());
  if (!plain.ok()) return;
  FUZZ_CHECK(plain_row.size() == shape.width && fast_row.size() == shape.width);
  for (std::size_t s = 0; s < shape.width; ++s) FUZZ_CHECK(same(plain_row[s], fast_row[s]));

  if (shape.key_first || shape.key_slot) {
    const Value& k = plain_row[shape.key_first ? 0 : *shape.key_slot];
    const auto decoded = decode_key_value(key);
    FUZZ_CHECK(decoded.ok() && same(decoded->value, k));
    if (shape.integer_key) FUZZ_CHECK(k.tag() == ValueTag::Integer);
  }
}

void check_generated(Input& in, std::span<const Value> row) {
  if (row.empty()) return;
  GeneratedForm form;
  form.kind = static_cast<GeneratedForm::Kind>(in.u8() % 3);
  form.slot_a = in.u8() % row.size();
  form.slot_b = in.u8() % row.size();
  form.k = static_cast<std::int64_t>(in.u64());
  form.c = static_cast<std::int64_t>(in.u32()) - (std::int64_t{1} << 31);
  const auto r = eval_generated_compiled(form, row);
  const Value& a = row[form.slot_a];
  const Value& b = row[form.slot_b];
  __int128 exact = 0;
  switch (form.kind) {
    case GeneratedForm::Kind::General: FUZZ_CHECK(!r.has_value()); return;
    case GeneratedForm::Kind::ScaleOffset:
      if (a.tag() != ValueTag::Integer) {
        FUZZ_CHECK(!r.has_value());
        return;
      }
      exact = static_cast<__int128>(a.as_int()) * form.k + form.c;
      break;
    case GeneratedForm::Kind::Sum:
      if (a.tag() != ValueTag::Integer || b.tag() != ValueTag::Integer) {
        FUZZ_CHECK(!r.has_value());
        return;
      }
      exact = static_cast<__int128>(a.as_int()) + b.as_int();
      break;
  }
  FUZZ_CHECK(r.has_value());
  const bool fits = exact >= INT64_MIN && exact <= INT64_MAX;
  FUZZ_CHECK(r->ok() == fits);
  if (fits) FUZZ_CHECK(r->value().as_int() == static_cast<std::int64_t>(exact));
}

// One cell payload decoded directly; a value re-encodes to a cell that reads back the same.
void check_cell(std::uint8_t tag, ByteView payload) {
  const auto v = decode_row_column(tag, payload);
  if (!v.ok() || v->is_null()) return;
  ByteBuffer cell;
  encode_column_cell(*v, cell);
  const auto c = read_column_cell(cell, 0, true);
  FUZZ_CHECK(c.ok() && c->next == cell.size());
  const auto back = decode_row_column(c->tag, c->payload);
  FUZZ_CHECK(back.ok() && same(*back, *v));
  if (tag == static_cast<std::uint8_t>(KeyTag::Array)) FUZZ_CHECK(decode_array_cell(payload).ok());
}

}  // namespace
}  // namespace viduvurar::sql

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::sql;
  viduvurar::fuzz::Input in(data, size);
  const std::uint8_t flags = in.u8();
  const std::size_t rotation = in.u8();
  const std::uint16_t replace_at = in.u16();
  const std::uint16_t record_mask = in.u16();
  std::uint8_t tags[8] = {};
  const auto tag_bytes = in.bytes(sizeof tags);
  std::copy(tag_bytes.begin(), tag_bytes.end(), tags);
  const auto form_bytes = in.bytes(16);
  const ByteView key = in.bytes(in.u16());
  const ByteView record = in.rest();

  const auto header = read_record_header(record);
  if (header.ok()) {
    const std::size_t count = header->count;
    check_whole_record(record, count);
    viduvurar::fuzz::Input value_in(form_bytes.data(), form_bytes.size());
    const Value v = draw_value(value_in, record);
    check_replace(record, count, replace_at % (count + 3), v);
    check_patch(record, count, replace_at % (count + 1), v);
  } else {
    FUZZ_CHECK(!decode_record_columns(record, iota(1)).ok());
    FUZZ_CHECK(!decode_column_at(record, 0).ok());
  }
  check_filtered(key, record, flags & 3, record_mask, rotation, (flags & 0x80) != 0);
  check_direct(key, record, flags, rotation, tags);

  std::vector<Value> row;
  const auto all = decode_record_columns(record, iota(8));
  if (all.ok()) row = *all;
  viduvurar::fuzz::Input form_in(form_bytes.data(), form_bytes.size());
  check_generated(form_in, row);

  check_cell(flags % 16, record);
  return 0;
}
