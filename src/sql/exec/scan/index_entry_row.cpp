/*
 * Decides whether the entries of an index can supply the columns a caller reads, and then decodes
 * such entries into rows. `of` matches the columns once and records the outcome as slot lists;
 * build and build_into follow those lists for each entry, so one IndexEntryRow can serve a whole
 * scan. build is build_into on a fresh row.
 */
#include "sql/exec/scan/index_entry_row.hpp"

#include <algorithm>

#include "sql/encoding/key.hpp"

namespace viduvurar::exec {

namespace {

// Whether a key part gives back the stored value of its column.
bool part_holds_value(const sql::TableSchema& table, const sql::IndexKeyPart& part) {
  if (!part.column || *part.column >= table.columns.size() || part.collation != sql::Collation::Binary) return false;
  const sql::ColumnDef& c = table.columns[*part.column];
  if (c.generated_kind == sql::GeneratedColumnKind::Virtual || c.collation != sql::Collation::Binary) return false;
  // A REAL key keeps the bits of the stored double (-0.0 and every NaN included).
  // DATE, TIME and TIMESTAMP keys hold the stored integer form.
  switch (c.data_type.tag) {
    case sql::ValueTag::Integer:
    case sql::ValueTag::Text:
    case sql::ValueTag::Real:
    case sql::ValueTag::Date:
    case sql::ValueTag::Time:
    case sql::ValueTag::Timestamp: return true;
    default: return false;
  }
}

}  // namespace

std::optional<IndexEntryRow> IndexEntryRow::of(const sql::TableSchema& table, const sql::IndexSchema& index,
                                               std::span<const std::uint16_t> read) {
  if (index.kind.inverted || index.key_parts.empty()) return std::nullopt;
  IndexEntryRow out;
  out.width_ = table.columns.size();
  out.part_slots_.assign(index.key_parts.size(), -1);
  out.key_slots_ = table.primary_key;
  for (const std::uint16_t column : read) {
    if (column >= table.columns.size()) return std::nullopt;
    // Primary-key columns are taken from the entry's primary key even when a key part holds them
    // too, so that part's slot stays -1.
    if (std::find(table.primary_key.begin(), table.primary_key.end(), column) != table.primary_key.end()) {
      out.reads_key_ = true;
      continue;
    }
    bool held = false;
    // With columns id, a, b, primary key id and an index on (b, a), reading a and id gives
    // part_slots_ {-1, 1} and reads_key_ true.
    for (std::size_t i = 0; i < index.key_parts.size() && !held; ++i) {
      if (index.key_parts[i].column != column || !part_holds_value(table, index.key_parts[i])) continue;
      out.part_slots_[i] = column;
      held = true;
    }
    if (!held) return std::nullopt;
  }
  return out;
}

Result<plan::Row, sql::SqlError> IndexEntryRow::build(ByteView key, ByteView value, bool pk_in_value) const {
  plan::Row row(width_);
  VIDU_TRY(build_into(key, value, pk_in_value, row));
  return row;
}

Result<void, sql::SqlError> IndexEntryRow::build_into(ByteView key, ByteView value, bool pk_in_value,
                                                      plan::Row& row) const {
  row.resize(width_);
  std::size_t used = 0;
  // Parts with slot -1 are decoded as well, since their length is needed to reach the next part.
  for (const std::int32_t slot : part_slots_) {
    sql::Decoded<sql::Value> d = VIDU_TRY(sql::decode_key_value(key.subspan(used)));
    used += d.used;
    if (slot >= 0) row[static_cast<std::size_t>(slot)] = std::move(d.value);
  }
  if (!reads_key_) return {};
  ByteView primary_key = key.subspan(used);
  if (pk_in_value && !value.empty()) primary_key = value;
  used = 0;
  // One primary-key column among those read is enough to decode and fill all of them.
  for (const std::uint16_t column : key_slots_) {
    sql::Decoded<sql::Value> d = VIDU_TRY(sql::decode_key_value(primary_key.subspan(used)));
    used += d.used;
    row[column] = std::move(d.value);
  }
  return {};
}

}  // namespace viduvurar::exec
