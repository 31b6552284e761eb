/*
 * Turns rows of values into stored key and record bytes, puts them in key order and checks them,
 * in that sequence: the check for repeats compares neighbours in `order`, so `order_by_key` must
 * have run after the last row was added.
 */
#include "sql/exec/ddl/matview_rows.hpp"

#include <algorithm>
#include <cstring>

#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/ddl/matviews.hpp"

namespace viduvurar::exec {

bool MatviewRowBytes::add_values(std::span<const sql::Value> row, std::size_t columns) {
  width = columns;
  auto key = check_matview_row(columns, row);
  if (!key.ok()) {
    failed = std::move(key).error();
    return false;
  }
  // A refused row has returned by now and left nothing in the arena. The record must directly
  // follow the key, because `add_row` takes the record's length from the arena's end.
  const std::size_t at = arena.size();
  sql::encode_key_value(*key.value(), arena);
  const std::size_t key_len = arena.size() - at;
  thread_local sql::ByteBuffer record;
  sql::encode_row_record(row.subspan(1), record);
  arena.insert(arena.end(), record.begin(), record.end());
  add_row(at, key_len);
  return true;
}

void MatviewRowBytes::order_by_key() {
  order.resize(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  if (strictly_ascending) return;
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    const int c = compare_key_bytes(key(a), key(b));
    return c < 0 || (c == 0 && a < b);
  };
  if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
}

Result<void, sql::SqlError> check_row_bytes(const MatviewRowBytes& rows, std::size_t columns) {
  if (rows.width != columns && (!rows.rows.empty() || rows.failed))
    return Err{sql::SqlError::invalid_value("materialized view row width changed")};
  // Strictly ascending keys cannot repeat, so the pass is skipped for them.
  if (!rows.strictly_ascending)
    for (std::size_t i = 1; i < rows.order.size(); ++i)
      if (compare_key_bytes(rows.key(rows.order[i - 1]), rows.key(rows.order[i])) == 0)
        return Err{sql::SqlError::duplicate_key()};
  if (rows.failed) return Err{*rows.failed};
  return {};
}

}  // namespace viduvurar::exec
