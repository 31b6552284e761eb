/*
 * Sorts row id pairs stably, by comparison for short lists and otherwise by counting passes that
 * swap the pairs between two buffers.
 */
#include "sql/sort/row_id_pairs.hpp"

#include <algorithm>

namespace viduvurar::sort {

void sort_by_row_id(std::vector<RowIdPair>& pairs, std::vector<RowIdPair>& spare) {
  if (pairs.size() < 64) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const RowIdPair& a, const RowIdPair& b) { return a.first < b.first; });
    return;
  }
  std::int64_t low = pairs[0].first, high = pairs[0].first;
  for (const RowIdPair& p : pairs) {
    low = std::min(low, p.first);
    high = std::max(high, p.first);
  }
  // Offsets from the smallest id keep the ids' order in 64 unsigned bits.
  const auto offset = [low](std::int64_t id) {
    // Unsigned subtraction is exact even where the signed difference would overflow; with low =
    // -5, id 3 gives 8.
    return static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(low);
  };
  const std::uint64_t spread = offset(high);
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  spare.resize(pairs.size());
  std::vector<std::size_t> starts(kBuckets);
  // A spread of 5000 takes two passes (5000 >> 11 is 2, >> 22 is 0); equal ids take none.
  for (unsigned shift = 0; shift < 64 && (spread >> shift) != 0; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const RowIdPair& p : pairs) ++starts[(offset(p.first) >> shift) & (kBuckets - 1)];
    std::size_t at = 0;
    // Turns counts into first slots: counts 3, 0, 2 become 0, 3, 3.
    for (std::size_t& s : starts) {
      const std::size_t n = s;
      s = at;
      at += n;
    }
    for (const RowIdPair& p : pairs) spare[starts[(offset(p.first) >> shift) & (kBuckets - 1)]++] = p;
    pairs.swap(spare);
  }
}

}  // namespace viduvurar::sort
