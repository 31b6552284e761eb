// The orders of the two SELECT stages that order their own results.
//
// Key-only stage: result rows taken from primary keys, ordered by OrderKeys
// (compare_order_keys): each key names an output position and carries its own
// direction and collation, and no NULL placement, so NULL is the smallest
// value and DESC moves it with everything else. Two TEXTs compare under the
// key's collation, every other pair by the value order. Sorted with
// sort_interruptible (stable).
//
// Full-text ranking stage: RankEntries ordered by rank_key (greater first,
// unsigned), then by row_id (smaller first, signed). rank_key is the rank's
// bits for a descending item and their complement for an ascending one (a
// rank is never negative, so its bits order as the rank does). The stage's
// entries stay in place; only a position list is sorted.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::sort {

struct OrderKey {
  std::uint64_t position = 0;
  bool descending = false;
  Collation collation = Collation::Binary;
};

std::weak_ordering compare_order_keys(std::span<const OrderKey> keys, const Row& a, const Row& b) noexcept;

Result<std::vector<Row>, SqlError> sort_rows_by_order_keys(std::vector<Row> rows,
                                                           std::span<const OrderKey> keys,
                                                           const CancelToken* token);

struct RankEntry {
  std::uint64_t rank_key = 0;
  std::int64_t row_id = 0;
};

inline std::uint64_t rank_key_of(double rank, bool descending) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(rank);
  return descending ? bits : ~bits;
}
inline double rank_of_key(std::uint64_t rank_key, bool descending) noexcept {
  return std::bit_cast<double>(descending ? rank_key : ~rank_key);
}

inline std::weak_ordering compare_rank_entries(const RankEntry& x, const RankEntry& y) noexcept {
  if (x.rank_key != y.rank_key) return y.rank_key <=> x.rank_key;
  return x.row_id <=> y.row_id;
}

// Sorts positions into the entry list by compare_rank_entries.
Result<void, SqlError> sort_rank_positions(std::span<Position> positions, std::span<const RankEntry> entries,
                                           const CancelToken* token);

}  // namespace viduvurar::sort
