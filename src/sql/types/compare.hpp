// The one order over all Values. Any two values compare, whatever their
// kinds; nothing here allocates or fails.
//
// compare_values is the order that ORDER BY, DISTINCT, GROUP BY and set
// operations use for each key. With NaN, and with integers beyond 2^53 against
// nearby REALs, it is not transitive (NaN equals every number; 2^53 and
// 2^53 + 1 both equal the REAL 2^53). Sorting must therefore use
// compare_values_total / ValueLess: a strict weak order that refines
// compare_values (whatever compare_values calls less stays less), so a range
// sorted by it is also in compare_values order, and std::sort stays safe.
#pragma once

#include <compare>
#include <span>
#include <string_view>

#include "sql/types/value.hpp"

namespace viduvurar::sql {

std::weak_ordering compare_values(const Value& a, const Value& b) noexcept;

// The cross-type order with INTERVAL compared field by field (months, days,
// micros): the order of plain index keys.
std::weak_ordering rank_value_types(const Value& a, const Value& b) noexcept;

// Two values that are each INTEGER or REAL; unordered when a NaN is involved.
std::partial_ordering compare_numbers(const Value& a, const Value& b) noexcept;

// Element by element with rank_value_types, then by length.
std::weak_ordering compare_value_lists(std::span<const Value> a, std::span<const Value> b) noexcept;

// Two UTF-8 texts under a collation.
std::weak_ordering compare_collated_text(Collation collation, std::string_view a,
                                         std::string_view b) noexcept;

// The sort order: compare_values, except that INTEGER and REAL compare by
// their exact mathematical values and every NaN sorts above all other numbers
// (NaNs equal to each other). A strict weak order over all values.
std::weak_ordering compare_values_total(const Value& a, const Value& b) noexcept;

struct ValueLess {
  bool operator()(const Value& a, const Value& b) const noexcept { return compare_values_total(a, b) < 0; }
};

}  // namespace viduvurar::sql
