// Rows built from a B-tree index entry alone, without reading the table row
// it points at: the columns its key parts hold and the primary key it
// carries (in the key, or in the value of a unique entry).
//
// An IndexEntryRow is made only when every column a caller reads is one of
// them, each a primary-key column or a plain column key part under BINARY
// whose column is INTEGER, REAL, TEXT, DATE, TIME or TIMESTAMP (stored values are of the column's
// type, and their keys decode to the very value stored, a REAL's bits
// included); never for an expression
// key part, another collation or a VIRTUAL column. The row has the table's
// width; the columns it does not read stay NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

class IndexEntryRow {
 public:
  // The rows of `index`'s entries when its entries hold every column of
  // `read` (ascending or not, each below the column count); none otherwise.
  static std::optional<IndexEntryRow> of(const sql::TableSchema& table, const sql::IndexSchema& index,
                                         std::span<const std::uint16_t> read);

  // The row of one entry: its key parts, then the primary key after them in
  // the key, or in the value when `pk_in_value` and the value is not empty
  // (as index_entry_primary_key finds it).
  Result<plan::Row, sql::SqlError> build(ByteView key, ByteView value, bool pk_in_value) const;
  // The same into `row` (resized to the table's width; every slot the
  // entry fills is overwritten, the others are left as they are).
  Result<void, sql::SqlError> build_into(ByteView key, ByteView value, bool pk_in_value, plan::Row& row) const;

 private:
  std::size_t width_ = 0;
  std::vector<std::int32_t> part_slots_;  // per key part: the row slot it fills, or -1
  std::vector<std::uint16_t> key_slots_;  // the primary-key columns, in key order
  bool reads_key_ = false;                // whether any primary-key column is read
};

}  // namespace viduvurar::exec
