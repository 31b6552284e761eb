// The new rows of a materialized view, as its query produced them: either
// values (the general SELECT pipeline's rows) or the storage table's own
// bytes (the direct read of matview_direct.hpp), never both.
//
// MatviewRowBytes holds, per row in result order, the key bytes (the key
// encoding of the first value) and the record bytes (the compact record of
// the other values), all in one arena, and the rows' indexes in key-byte
// order. Encoding stops at the first row that cannot be stored (NULL first
// value): its error is kept in `failed` and only the rows before it are
// held. The checks a refresh makes on the new rows (`check_row_bytes`) give
// the errors of one pass in result order: the width of the rows against
// the view's columns first, then a key an earlier row already had, then
// the kept failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

// Byte-wise order of two keys (shorter first on a common prefix).
inline int compare_key_bytes(ByteView a, ByteView b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0)
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct MatviewRowBytes {
  struct Row {
    std::size_t key_at = 0;
    std::uint32_t key_len = 0;
    std::uint32_t record_len = 0;  // the record follows the key in the arena
  };
  std::size_t width = 0;  // values per row, the key included
  sql::ByteBuffer arena;
  std::vector<Row> rows;             // result order
  std::vector<std::uint32_t> order;  // key order (set by `order_by_key`)
  std::optional<sql::SqlError> failed;
  bool strictly_ascending = true;  // every key above the one before it (no repeats, already in order)

  ByteView key(std::size_t i) const { return ByteView(arena.data() + rows[i].key_at, rows[i].key_len); }
  ByteView record(std::size_t i) const {
    return ByteView(arena.data() + rows[i].key_at + rows[i].key_len, rows[i].record_len);
  }
  // Appends a row whose key bytes are `key` and whose record is
  // arena[record_at..] (already written behind the key by the caller).
  void add_row(std::size_t key_at, std::size_t key_len) {
    rows.push_back(Row{key_at, static_cast<std::uint32_t>(key_len),
                       static_cast<std::uint32_t>(arena.size() - key_at - key_len)});
    if (rows.size() > 1 && strictly_ascending)
      strictly_ascending = compare_key_bytes(key(rows.size() - 2), key(rows.size() - 1)) < 0;
  }
  // Encodes a row of values (key value first) for a view of `columns`
  // columns; a row the view cannot store (check_matview_row) is kept as the
  // failure and gives false.
  bool add_values(std::span<const sql::Value> row, std::size_t columns);
  // Fills `order` (stable for equal keys).
  void order_by_key();
};

// The rows' checks against a view of `columns` columns (see above).
Result<void, sql::SqlError> check_row_bytes(const MatviewRowBytes& rows, std::size_t columns);

struct MatviewRows {
  std::vector<std::vector<sql::Value>> values;
  std::optional<MatviewRowBytes> bytes;

  bool empty() const noexcept { return bytes ? bytes->rows.empty() && !bytes->failed : values.empty(); }
};


}  // namespace viduvurar::exec
