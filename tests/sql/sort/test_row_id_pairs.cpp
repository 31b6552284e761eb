// Row id order of (row id, index) pairs: the same order as a stable
// comparison sort, for dense ids, ids spread over the whole signed range,
// negative ids, repeats and short lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "sql/sort/row_id_pairs.hpp"

namespace viduvurar::sort {
namespace {

std::vector<RowIdPair> pairs_of(const std::vector<std::int64_t>& ids) {
  std::vector<RowIdPair> out;
  for (std::size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], i);
  return out;
}

TEST(RowIdPairs, SameOrderAsStableComparisonSort) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 rng(5);
  const auto drawn = [&](std::size_t n, std::int64_t lo, std::int64_t hi) {
    std::uniform_int_distribution<std::int64_t> pick(lo, hi);
    std::vector<std::int64_t> ids(n);
    for (std::int64_t& id : ids) id = pick(rng);
    return ids;
  };
  std::vector<std::int64_t> dense(4096);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<std::int64_t>(i) + 1;
  std::shuffle(dense.begin(), dense.end(), rng);
  std::vector<std::int64_t> extremes = drawn(300, -5, 5);
  extremes.insert(extremes.end(), {kMin, kMax, kMin, 0, kMax - 1, kMin + 1});
  std::shuffle(extremes.begin(), extremes.end(), rng);
  const std::vector<std::vector<std::int64_t>> cases = {
      dense,
      drawn(4096, 1, 10000),            // a pool of a table's rowids
      drawn(5000, kMin, kMax),          // every digit pass
      drawn(1000, -(1ll << 40), -1),    // negative ids
      extremes,                         // both ends of the range, repeats
      std::vector<std::int64_t>(100, 7),  // one id: no pass at all
      {3, -1, 2},                       // below the radix size
      {},
  };
  std::vector<RowIdPair> spare;
  for (const std::vector<std::int64_t>& ids : cases) {
    std::vector<RowIdPair> want = pairs_of(ids);
    std::stable_sort(want.begin(), want.end(), [](const RowIdPair& a, const RowIdPair& b) { return a.first < b.first; });
    std::vector<RowIdPair> got = pairs_of(ids);
    sort_by_row_id(got, spare);
    ASSERT_EQ(got, want) << ids.size() << " ids";
  }
}

}  // namespace
}  // namespace viduvurar::sort
