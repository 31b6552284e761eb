// Comparisons of rows under an ORDER BY list.
//
// Rows are never compared whole: before a sort the caller computes a key row
// per row, one Value per ORDER BY item (the output column the item names, or
// the item's expression evaluated on that row), and compare_sort_rows compares
// two key rows item by item:
//   - two NULLs tie; a NULL against a non-NULL goes first when NULLS FIRST was
//     written, last when NULLS LAST was written and, with neither, first for an
//     ascending item and last for a descending one (NULL as the smallest
//     value). DESC never moves NULLs.
//   - two TEXT values compare under the item's collation (entry i of the
//     collation list, BINARY past its end); every other pair, TEXT against
//     another kind included, by the value order, which DESC reverses.
//   - the first item that does not tie decides; an empty list ties everything.
//
// The value order used here is compare_values_total: the value order with
// INTEGER and REAL compared exactly and NaN above every number, so every
// comparator of this file is a strict weak order and no sort can see an
// inconsistent one. Nothing here allocates, fails on data or tests a token.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/tree/tree.hpp"
#include "sql/types/compare.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sort {

using sql::Collation;
using sql::OrderByItem;
using sql::Value;

// A row of values: a result row, or a key row (one value per ORDER BY item).
using Row = std::vector<Value>;

// Where NULLs go for one item: the written placement, else first when
// ascending and last when descending.
inline bool effective_nulls_first(bool descending, std::optional<bool> nulls_first) noexcept {
  return nulls_first ? *nulls_first : !descending;
}
inline bool effective_nulls_first(const OrderByItem& item) noexcept {
  return effective_nulls_first(item.descending, item.nulls_first);
}

// One key of two non-NULL values: collated text for two TEXTs, otherwise the
// value order.
inline std::weak_ordering compare_key_values(const Value& x, const Value& y, Collation collation) noexcept {
  if (x.tag() == sql::ValueTag::Text && y.tag() == sql::ValueTag::Text)
    return sql::compare_collated_text(collation, x.bytes_unchecked(), y.bytes_unchecked());
  return sql::compare_values_total(x, y);
}

// One key with placement and direction settled.
inline std::weak_ordering compare_one_key(const Value& x, const Value& y, bool descending, bool nulls_first,
                                          Collation collation) noexcept {
  const bool xn = x.is_null(), yn = y.is_null();
  if (xn || yn) {
    if (xn && yn) return std::weak_ordering::equivalent;
    return (xn == nulls_first) ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const std::weak_ordering c = compare_key_values(x, y, collation);
  return descending ? 0 <=> c : c;
}

// Two key rows under the items and their collations (see the header comment).
// Each key row holds at least one value per item.
std::weak_ordering compare_sort_rows(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const OrderByItem> items,
                                     std::span<const Collation> collations) noexcept;

}  // namespace viduvurar::sort
