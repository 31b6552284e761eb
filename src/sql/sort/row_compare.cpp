/*
 * Orders two key rows by running compare_one_key on one ORDER BY item after another until an item
 * decides.
 */
#include "sql/sort/row_compare.hpp"

#include "common/panic.hpp"

namespace viduvurar::sort {

std::weak_ordering compare_sort_rows(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const OrderByItem> items,
                                     std::span<const Collation> collations) noexcept {
  for (std::size_t i = 0; i < items.size(); ++i) {
    VIDU_ASSERT(i < a.size() && i < b.size(), "key row shorter than the ORDER BY list");
    const Collation collation = i < collations.size() ? collations[i] : Collation::Binary;
    const OrderByItem& item = items[i];
    const std::weak_ordering c =
        compare_one_key(a[i], b[i], item.descending, effective_nulls_first(item), collation);
    // Later items matter only on a tie: for ascending keys (1, 9) and (2, 3) the first item
    // returns less, and 9 against 3 is not compared.
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace viduvurar::sort
