/*
 * Supplies the comparators for two sorts, one that moves whole rows and one that reorders a
 * position list over rank entries left in place, and both assert their indexes before reading
 * through them.
 */
#include "sql/sort/select_orders.hpp"

namespace viduvurar::sort {

std::weak_ordering compare_order_keys(std::span<const OrderKey> keys, const Row& a, const Row& b) noexcept {
  for (const OrderKey& key : keys) {
    VIDU_ASSERT(key.position < a.size() && key.position < b.size(), "ORDER BY key position beyond the row");
    const std::weak_ordering c = compare_key_values(a[key.position], b[key.position], key.collation);
    // The first key that differs decides. 0 <=> c swaps less and greater, so under DESC the pair
    // 3, 5 compares greater and 5 comes first.
    if (c != 0) return key.descending ? 0 <=> c : c;
  }
  // An empty key list also ends here: every pair ties and the rows keep their input order.
  return std::weak_ordering::equivalent;
}

Result<std::vector<Row>, SqlError> sort_rows_by_order_keys(std::vector<Row> rows,
                                                           std::span<const OrderKey> keys,
                                                           const CancelToken* token) {
  return sort_interruptible(std::move(rows), token,
                            [keys](const Row& a, const Row& b) { return compare_order_keys(keys, a, b); });
}

Result<void, SqlError> sort_rank_positions(std::span<Position> positions, std::span<const RankEntry> entries,
                                           const CancelToken* token) {
  return sort_positions(positions, token, [entries](Position p, Position q) {
    VIDU_ASSERT(p < entries.size() && q < entries.size(), "rank entry position out of range");
    return compare_rank_entries(entries[p], entries[q]);
  });
}

}  // namespace viduvurar::sort
