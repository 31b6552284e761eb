// The orders of the system tables. Seven of the nine tables bring what they
// list into name order before building rows; the two time-zone tables keep
// the zone database's listing order and sort nothing.
//
//   table                                   list ordered            key
//   information_schema.tables               its finished rows       table_name text
//   information_schema.columns,
//     .key_column_usage, .table_constraints table definitions       table name
//   information_schema.triggers,
//     reduvez_triggers_status               trigger definitions     (table name, trigger name)
//   pg_matviews                             matview definitions     view name
//
// Name order compares the bytes as unsigned values over the shorter length;
// a name that is a prefix of the other comes first. No case folding, no
// collation: "B" < "_a" < "a", digits before letters, every non-ASCII byte
// after all ASCII ones. Ties keep the order in which the list was gathered
// (the sort is stable), and the result is the same with or without a token.
#pragma once

#include <compare>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/error.hpp"
#include "sql/sort/interruptible.hpp"

namespace viduvurar::catalog {

// Byte order of two names (unsigned bytes, the shorter prefix first).
inline std::strong_ordering name_order(std::string_view a, std::string_view b) noexcept {
  return a.compare(b) <=> 0;
}

// (table name, trigger name), the second deciding only on equal tables.
inline std::strong_ordering trigger_order(std::string_view table_a, std::string_view name_a,
                                          std::string_view table_b, std::string_view name_b) noexcept {
  const std::strong_ordering t = name_order(table_a, table_b);
  if (t != 0) return t;
  return name_order(name_a, name_b);
}

// information_schema.tables rows by their third value; a row whose third
// value is not TEXT ties with every row.
std::strong_ordering tables_row_order(const SystemRow& a, const SystemRow& b) noexcept;

// Orders a system table's list with the engine's interruptible stable sort.
template <class T, class Compare>
Result<std::vector<T>, sql::SqlError> order_system_items(std::vector<T> items, const CancelToken* cancel,
                                                         Compare compare) {
  return sort::sort_interruptible(std::move(items), cancel, std::move(compare));
}

}  // namespace viduvurar::catalog
