/*
 * Finds, reads and overwrites single column cells inside an encoded row record, and tests encoded
 * keys against range bounds. Cached reads walk a record's cells from left to right and resume
 * where the last call stopped, so a RecordCellCache must stay with the bytes it was filled from
 * until it is reset. Writes first try to overwrite the cell where it lies. If that is refused, a
 * whole new record is built in a scratch buffer, then swapped with an owned record or copied over
 * a view of equal length.
 */
#include "sql/exec/write/record_cells.hpp"

#include <utility>

#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

// A slot is reached by stepping over the cells before it. Asking for slot 3 and then slot 1 walks
// once: the second call is answered from located. The cache does not know which record it
// describes, so passing other bytes without a reset yields the old record's bounds.
Result<std::optional<CellBounds>, sql::SqlError> locate_record_cell(RecordCellCache& cache, ByteView record,
                                                                    std::size_t position) {
  if (!cache.parsed) {
    const sql::RecordHeader h = VIDU_TRY(sql::read_record_header(record));
    cache.compact = h.compact;
    cache.slots = h.count;
    cache.next_offset = h.cells_offset;
    cache.located.clear();
    cache.parsed = true;
  }
  if (position >= cache.slots) return std::optional<CellBounds>();
  while (cache.located.size() <= position) {
    const std::size_t slot = cache.located.size();
    // A NULL slot has no cell bytes, so next_offset stays put. The empty entry is still pushed
    // because located is indexed by slot number.
    if (sql::record_position_is_null(record, slot)) {
      cache.located.push_back(CellBounds{});
      continue;
    }
    const sql::Cell c = VIDU_TRY(sql::read_column_cell(record, cache.next_offset, cache.compact));
    cache.located.push_back(
        CellBounds{c.tag, cache.next_offset, c.payload_offset, c.payload_offset + c.payload.size()});
    cache.next_offset = c.next;
  }
  return std::optional<CellBounds>(cache.located[position]);
}

Result<sql::Value, sql::SqlError> read_record_column(RecordCellCache& cache, ByteView record, std::size_t position) {
  const auto cell = VIDU_TRY(locate_record_cell(cache, record, position));
  if (!cell || cell->is_null()) return sql::Value::null();
  return sql::decode_row_column(static_cast<std::uint8_t>(cell->tag),
                                record.subspan(cell->payload_start, cell->payload_end - cell->payload_start));
}

Result<sql::Value, sql::SqlError> read_record_cell_value(RecordCellCache& cache, ByteView record,
                                                         std::size_t position) {
  const auto cell = VIDU_TRY(locate_record_cell(cache, record, position));
  if (!cell || cell->is_null()) return sql::Value::null();
  const sql::ValueRef ref = VIDU_TRY(sql::cell_to_value(
      static_cast<std::uint8_t>(cell->tag),
      record.subspan(cell->payload_start, cell->payload_end - cell->payload_start)));
  return sql::to_owned_value(ref);
}

// Looks each column up in the record separately, without a cache. Here and in read_input_columns,
// slots must already be long enough for every logical index, as nothing is appended.
Result<void, sql::SqlError> load_input_columns(ByteView record, std::span<const InputColumn> inputs,
                                               std::vector<sql::Value>& slots) {
  for (const InputColumn& in : inputs) {
    const auto ref = VIDU_TRY(sql::decode_column_at(record, in.physical));
    slots[in.logical] = ref ? VIDU_TRY(sql::to_owned_value(*ref)) : sql::Value::null();
  }
  return {};
}

Result<void, sql::SqlError> read_input_columns(RecordHandle& record, std::span<const InputColumn> inputs,
                                               std::vector<sql::Value>& slots) {
  for (const InputColumn& in : inputs)
    slots[in.logical] = VIDU_TRY(read_record_column(record.cache(), record.cbytes(), in.physical));
  return {};
}

Result<sql::Value, sql::SqlError> coerce_for_column(sql::Value v, const sql::ColumnDef& column, bool strict) {
  if (v.is_null()) {
    if (!column.nullable) return Err{sql::SqlError::not_null_violation(column.name)};
    return v;
  }
  return sql::coerce_checked(std::move(v), column.data_type, strict);
}

Result<bool, sql::SqlError> try_patch_column_in_place(std::span<std::uint8_t> record, std::size_t position,
                                                      const sql::Value& v) {
  const ByteView bytes(record.data(), record.size());
  const sql::RecordHeader h = VIDU_TRY(sql::read_record_header(bytes));
  // A change to or from NULL alters whether the slot has a cell at all, so it cannot be done by
  // overwriting and is left to the caller.
  if (position >= h.count || v.is_null() || sql::record_position_is_null(bytes, position)) return false;
  // Cells stepped over by their bounds alone (no Cell made per step).
  std::size_t pos = h.cells_offset, start = 0, len = 0;
  // With slots A, NULL, C and position 2, the walk measures A, moves pos to its end, passes slot 1
  // without moving, and finds C at pos. The target itself is known to be non-NULL from the test
  // above.
  for (std::size_t p = 0;; ++p) {
    if (p < position && sql::record_position_is_null(bytes, p)) continue;
    if (const char* why = sql::locate_record_cell(bytes, pos, h.compact, start, len))
      return Err{sql::SqlError::invalid_value(why)};
    if (p == position) break;
    pos = start + len;
  }
  return sql::patch_cell_in_place(record, sql::CellLocation{pos, start, start + len}, h.compact, v);
}

// After the swap, scratch holds the previous record, and spans taken earlier from record point
// into scratch's storage. No cache is taken here, so a caller that keeps one for this record must
// reset it.
Result<void, sql::SqlError> patch_owned_column(sql::ByteBuffer& record, std::size_t position, const sql::Value& v,
                                               sql::ByteBuffer& scratch) {
  if (VIDU_TRY(try_patch_column_in_place(std::span<std::uint8_t>(record), position, v))) return {};
  VIDU_TRY(sql::replace_row_column(ByteView(record), position, v, scratch));
  std::swap(scratch, record);
  return {};
}

// The slot count is the low 15 bits of the first two bytes, low byte first. Bytes 03 80 give
// 0x8003, masked to 3, so a table with 4 physical columns gets false. A record under two bytes
// also gets false.
bool record_has_current_layout(const sql::TableSchema& table, ByteView record) noexcept {
  return record.size() >= 2 && ((record[0] | (record[1] << 8)) & 0x7FFF) >= table.physical_columns.size();
}

Result<void, sql::SqlError> patch_record_column(RecordHandle& record, std::size_t position, const sql::Value& v,
                                                sql::ByteBuffer& scratch) {
  RecordCellCache& cache = record.cache();
  // Only a non-NULL value over a non-NULL cell can be patched in place. That path returns with the
  // cache still valid, since no cell moved.
  if (!v.is_null()) {
    const auto cell = VIDU_TRY(locate_record_cell(cache, record.cbytes(), position));
    if (cell && !cell->is_null()) {
      const sql::CellLocation at{cell->tag_offset, cell->payload_start, cell->payload_end};
      if (sql::patch_cell_in_place(record.bytes(), at, cache.compact, v))
        return {};
    }
  }
  VIDU_TRY(sql::replace_row_column(record.cbytes(), position, v, scratch));
  if (record.is_view()) {
    // The lengths are compared before the copy, so a refusal leaves both the stored bytes and the
    // cache as they were.
    if (scratch.size() != record.bytes().size())
      return Err{sql::SqlError::invalid_value("fixed-width UPDATE changed the encoded row length")};
    std::copy(scratch.begin(), scratch.end(), record.bytes().begin());
  } else {
    std::swap(scratch, record.owned_buffer());
  }
  // Needed after an equal-length copy too, because the remembered bounds describe the replaced
  // bytes.
  cache.reset();
  return {};
}

Result<KeyRangeVerdict, sql::SqlError> check_range_bounds(ByteView key, bool integer_key, std::size_t key_columns,
                                                          const std::vector<plan::KeyBound>& bounds) {
  if (integer_key && (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer)))
    return Err{sql::SqlError::invalid_value("not an integer key")};
  return primary_key_range_verdict(key, key_columns, bounds);
}

// One unsuitable bound discards the whole list, since dropping just that bound would widen the
// range. An empty input gives an empty list, not nothing, and then every INTEGER key is Inside.
std::optional<std::vector<IntegerKeyBound>> integer_key_bounds(const std::vector<plan::KeyBound>& bounds) {
  std::vector<IntegerKeyBound> out;
  for (const plan::KeyBound& b : bounds) {
    if (b.value.tag() != sql::ValueTag::Integer || !plan::is_range_op(b.op)) return std::nullopt;
    out.push_back(IntegerKeyBound{b.op, b.value.as_int()});
  }
  return out;
}

Result<KeyRangeVerdict, sql::SqlError> check_integer_range_bounds(ByteView key, std::span<const IntegerKeyBound> bounds) {
  if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
    return Err{sql::SqlError::invalid_value("not an integer key")};
  const std::int64_t k = VIDU_TRY(sql::decode_key_int(key.subspan(1))).value;
  for (const IntegerKeyBound& b : bounds) {
    bool fails = false;
    switch (b.op) {
      case sql::BinOp::Lt: fails = k >= b.value; break;
      case sql::BinOp::LtEq: fails = k > b.value; break;
      case sql::BinOp::Gt: fails = k <= b.value; break;
      default: fails = k < b.value; break;  // GtEq
    }
    // The first failing bound decides. For bounds >= 5 and < 10, key 3 gives Skip, as later keys
    // of an ascending scan may still enter the range, while key 10 gives Stop, as no later key
    // can.
    if (fails) return plan::is_upper_bound(b.op) ? KeyRangeVerdict::Stop : KeyRangeVerdict::Skip;
  }
  return KeyRangeVerdict::Inside;
}

Result<std::optional<sql::ByteBuffer>, sql::SqlError> normalize_record_layout(const sql::TableSchema& table,
                                                                              ByteView key, ByteView record) {
  if (record_has_current_layout(table, record)) return std::optional<sql::ByteBuffer>();
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  // The row is decoded in full and encoded again, because the missing slots need values that the
  // old record does not hold.
  const plan::Row row = VIDU_TRY(plan::decode_row_values(table, scope, key, record, nullptr));
  sql::ByteBuffer out;
  std::vector<sql::Value> cells;
  exec::encode_stored_record(table, row, cells, out);
  return std::optional<sql::ByteBuffer>(std::move(out));
}

}  // namespace viduvurar::exec
