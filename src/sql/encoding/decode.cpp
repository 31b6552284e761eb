/*
 * Decodes stored rows into row slots and finds which columns an expression needs. The record walk,
 * decode_record_cells, is shared: one caller gives it a slot per position, the filtered decoder
 * runs it after the key values, and the direct decoder falls back on it when a record does not fit
 * the precomputed layout. The walk leaves slots past the stored count alone, so its callers must
 * set up the row beforehand. Apart from that path, simple integer generated columns are computed
 * from slots already filled.
 */
#include "sql/encoding/decode.hpp"

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::sql {

// Positions must ascend because `p` only moves forward: with {3, 1}, once 3 is read the walk has
// passed 1, and that slot keeps its old value. The row is not grown here, so it must already hold
// each slot.
Result<void, SqlError> decode_record_cells(ByteView record, std::span<const std::uint32_t> positions,
                                           std::span<const std::uint32_t> slots, std::vector<Value>& row) {
  VIDU_ASSERT(positions.size() == slots.size(), "decode plan positions and slots differ in number");
  for (std::uint32_t slot : slots) VIDU_ASSERT(slot < row.size(), "decode plan slot beyond the row");
  const RecordHeader h = VIDU_TRY(read_record_header(record));
  std::size_t want = 0;
  std::size_t pos = h.cells_offset;
  for (std::size_t p = 0; p < h.count && want < positions.size(); ++p) {
    const bool wanted = positions[want] == p;
    if (record_position_is_null(record, p)) {
      if (wanted) row[slots[want++]] = Value();
      continue;
    }
    std::size_t start = 0, len = 0;
    if (const char* why = locate_record_cell(record, pos, h.compact, start, len))
      return Err{SqlError::invalid_value(why)};
    if (wanted) VIDU_TRY(decode_cell_into(record[pos], record.subspan(start, len), row[slots[want++]]));
    pos = start + len;
  }
  return {};
}

Result<std::vector<Value>, SqlError> decode_record_columns(ByteView record,
                                                           std::span<const std::uint32_t> positions) {
  std::vector<std::uint32_t> slots(positions.size());
  for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  // The values start as NULL, which is what positions past the stored count then return.
  std::vector<Value> out(positions.size());
  VIDU_TRY(decode_record_cells(record, positions, slots, out));
  return out;
}

Result<void, SqlError> decode_filtered_row(const DecodePlan& plan, ByteView key, ByteView record,
                                           std::vector<Value>& row) {
  auto fill = [&]() -> Result<void, SqlError> {
    for (std::uint32_t slot : plan.key_slots) {
      auto d = VIDU_TRY(decode_key_value(key));
      // A key value's length is known only once it is decoded, so the values are taken in key
      // order, each starting where the last ended.
      key = key.subspan(d.used);
      row[slot] = std::move(d.value);
    }
    if (!plan.record_positions.empty()) {
      VIDU_TRY(decode_record_cells(record, plan.record_positions, plan.record_slots, row));
    }
    return {};
  };
  auto r = fill();
  // A failure can leave the row half filled. Clearing it also drops its width, so the caller must
  // size it again before the next decode.
  if (!r.ok()) row.clear();
  return r;
}

std::optional<Result<Value, SqlError>> eval_generated_compiled(const GeneratedForm& form,
                                                               std::span<const Value> row) {
  using R = Result<Value, SqlError>;
  switch (form.kind) {
    case GeneratedForm::Kind::ScaleOffset: {
      const Value& a = row[form.slot_a];
      // A NULL or non-integer operand is not an error here: nullopt hands the row back to the
      // expression evaluator.
      if (a.tag() != ValueTag::Integer) return std::nullopt;
      std::int64_t v;
      // The product must fit on its own before `c` is added. With a = 4, k = 3, c = 5 the result
      // is 17; with a = 2^62, k = 2, c = -1 it is an overflow, although the final sum would fit.
      if (__builtin_mul_overflow(a.as_int(), form.k, &v) || __builtin_add_overflow(v, form.c, &v)) {
        return R(Err{SqlError::integer_overflow()});
      }
      return R(Value::integer(v));
    }
    case GeneratedForm::Kind::Sum: {
      const Value& a = row[form.slot_a];
      const Value& b = row[form.slot_b];
      if (a.tag() != ValueTag::Integer || b.tag() != ValueTag::Integer) return std::nullopt;
      std::int64_t v;
      if (__builtin_add_overflow(a.as_int(), b.as_int(), &v)) return R(Err{SqlError::integer_overflow()});
      return R(Value::integer(v));
    }
    case GeneratedForm::Kind::General: break;
  }
  return std::nullopt;
}

namespace {

// Reads every layout cell at its offset; false when the record does not have the expected shape.
Result<bool, SqlError> decode_fixed_layout(const FixedCellLayout& layout, ByteView record,
                                           std::vector<Value>& row) {
  // The header and bitmap reads rely on this one test, so cells_start must be at least 2 plus the
  // mask length.
  if (record.size() < layout.cells_start || load_le16(record.data()) != layout.header) return false;
  for (std::size_t i = 0; i < layout.null_mask.size(); ++i) {
    if (record[2 + i] & layout.null_mask[i]) return false;
  }
  for (const FixedCell& cell : layout.cells) {
    std::size_t at = std::size_t{layout.cells_start} + cell.offset;
    if (at >= record.size() || record[at] != cell.tag) return false;
    ++at;
    std::size_t len = cell.fixed_length;
    if (cell.length_prefixed) {
      if (record.size() - at < 4) return false;
      len = load_le32(record.data() + at);
      at += 4;
    }
    // `at` is at most the record size here, so the subtraction cannot wrap. A length-prefixed cell
    // at offset 0 has its length at bytes 1 to 4 and its payload from byte 5.
    if (record.size() - at < len) return false;
    row[cell.slot] = VIDU_TRY(decode_row_column(cell.tag, record.subspan(at, len)));
  }
  return true;
}

}  // namespace

Result<void, SqlError> decode_direct_row(const DirectRowShape& shape, ByteView key, ByteView record,
                                         std::vector<Value>& row) {
  // The row is reused between calls; resetting it keeps the last row's values out of slots this
  // record does not store.
  row.assign(shape.width, Value());
  const bool use_key = shape.key_first || shape.key_slot.has_value();
  Value key_value;
  if (use_key) {
    if (shape.integer_key) {
      if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer)) {
        return Err{SqlError::invalid_value("not an integer key")};
      }
      key_value = Value::integer(VIDU_TRY(decode_key_int(key.subspan(1))).value);
    } else {
      key_value = VIDU_TRY(decode_key_value(key)).value;
    }
    row[shape.key_first ? 0 : *shape.key_slot] = key_value;
  }
  if (shape.layout && VIDU_TRY(decode_fixed_layout(*shape.layout, record, row))) return {};
  // The layout attempt may have filled some slots before giving up, so the row starts again from
  // NULLs. This is why the key value was copied, not moved, into its slot above.
  if (shape.layout && shape.key_first) {
    row.assign(shape.width, Value());
    row[0] = std::move(key_value);
  }
  return decode_record_cells(record, shape.positions, shape.slots, row);
}

namespace {

std::optional<std::size_t> bare_column(std::span<const ColumnDef> layout, std::string_view c) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const std::string_view name = layout[i].name;
    // The dot test keeps "id" from matching "paid" while still matching "t.id"; the size
    // comparison before it keeps the index in range.
    if (name == c ||
        (name.size() > c.size() && name.ends_with(c) && name[name.size() - c.size() - 1] == '.')) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> qualified_column(std::span<const ColumnDef> layout, std::string_view t,
                                            std::string_view c) {
  std::optional<std::size_t> only;
  std::size_t named_c = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const std::string_view name = layout[i].name;
    // An exact "t.c" wins at once, even after plain "c" columns were seen. The length test comes
    // first so that name[t.size()] is in range.
    if (name.size() == t.size() + 1 + c.size() && name.starts_with(t) && name[t.size()] == '.' &&
        name.ends_with(c)) {
      return i;
    }
    if (name == c) {
      only = i;
      ++named_c;
    }
  }
  return named_c == 1 ? only : std::nullopt;
}

}  // namespace

void collect_column_refs(const Expr& e, std::span<const ColumnDef> layout, std::vector<bool>& marked) {
  if (layout.empty()) return;
  // Marks are only ever added, so calls for several expressions over the same layout can share one
  // vector.
  if (marked.size() < layout.size()) marked.resize(layout.size());
  walk_expr(
      e,
      [&](const Expr& x) {
        std::optional<std::size_t> at;
        if (const auto* c = x.as<ex::Column>()) {
          at = bare_column(layout, c->name);
        } else if (const auto* q = x.as<ex::QualifiedColumn>()) {
          at = qualified_column(layout, q->table, q->column);
        }
        if (at) marked[*at] = true;
      },
      /*enter_queries=*/false);
}

}  // namespace viduvurar::sql
