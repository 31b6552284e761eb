/*
 * Checks cancellable sorting and selection from two sides: left to run, the results must match
 * std::stable_sort or std::sort, and with a tripped CancelToken the call must report interruption.
 * Inputs carry or are indexed by their original position, so stability and lost entries show up as
 * plain vector differences. Mid-run stops need no threads: the comparator handed to the sort
 * counts its own calls and cancels the token at a chosen one. Random inputs come from fixed seeds,
 * so a failure repeats with the same data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sort_test_util.hpp"
#include "sql/sort/interruptible.hpp"
#include "sql/sort/partial_select.hpp"

namespace viduvurar::sort {
namespace {

using testing::expect_interrupted;
using testing::TokenMode;

struct Item {
  int key;
  int id;  // input position, to see stability
};

// Compares the key alone, so items with equal keys are equivalent and only their ids reveal
// whether the sort kept them in input order.
std::weak_ordering by_key(const Item& a, const Item& b) { return a.key <=> b.key; }

// With distinct == 1 every key is 7; otherwise keys fall in 0 to distinct - 1. The id equals the
// index, so ids() of an unsorted result is 0, 1, 2 and so on.
std::vector<Item> items_with_keys(std::size_t n, int distinct, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Item> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = {distinct == 1 ? 7 : static_cast<int>(rng() % static_cast<unsigned>(distinct)),
            static_cast<int>(i)};
  return v;
}

std::vector<int> ids(const std::vector<Item>& v) {
  std::vector<int> out;
  for (const Item& i : v) out.push_back(i.id);
  return out;
}

// The sizes around the chunk length and the merge widths.
constexpr std::size_t kSizes[] = {0, 1, 2, 20, 21, 1023, 1024, 1025, 2048, 2049, 5000};

TEST(SortInterruptible, EqualItemsKeepInputOrderBothWays) {
  for (std::size_t n : {0, 1, 1024, 1025, 2049, 3000}) {
    for (bool with : {false, true}) {
      TokenMode mode(with);
      std::vector<Item> input = items_with_keys(n, 1, 0);
      auto r = sort_interruptible(input, mode.get(), by_key);
      ASSERT_TRUE(r.ok()) << n << " " << mode.name();
      EXPECT_EQ(ids(*r), ids(input)) << n << " " << mode.name();
    }
  }
}

TEST(SortInterruptible, SameOrderAsOneStableSortWithAndWithoutToken) {
  for (std::size_t n : kSizes) {
    // Three distinct keys make long runs of ties that test stability, while 1000 keys mostly test
    // the ordering itself.
    for (int distinct : {3, 1000}) {
      std::vector<Item> input = items_with_keys(n, distinct, static_cast<unsigned>(n * 31 + distinct));
      std::vector<Item> expected = input;
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Item& a, const Item& b) { return a.key < b.key; });
      for (bool with : {false, true}) {
        TokenMode mode(with);
        // input is passed as an lvalue and read again by the positions comparator and the next
        // token mode, so the call must leave it unchanged.
        auto r = sort_interruptible(input, mode.get(), by_key);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(ids(*r), ids(expected)) << "n=" << n << " distinct=" << distinct << " " << mode.name();

        std::vector<Position> perm = identity_positions(n);
        auto p = sort_positions(std::span<Position>(perm), mode.get(),
                                [&](Position a, Position b) { return input[a].key <=> input[b].key; });
        ASSERT_TRUE(p.ok());
        // An item's id is its index in input, so the sorted positions can be compared directly
        // with the expected ids once converted to int.
        std::vector<int> perm_ids(perm.begin(), perm.end());
        EXPECT_EQ(perm_ids, ids(expected)) << "positions n=" << n << " " << mode.name();
      }
    }
  }
}

TEST(SortInterruptible, TokenTrippedBeforeTheCallFailsEvenForNoItems) {
  for (std::size_t n : {0, 1, 2, 1025}) {
    CancelToken token;
    token.cancel();
    expect_interrupted(sort_interruptible(items_with_keys(n, 5, 1), &token, by_key));
    std::vector<Position> perm = identity_positions(n);
    expect_interrupted(
        sort_positions(std::span<Position>(perm), &token, [](Position a, Position b) { return a <=> b; }));
  }
}

// An item that counts the live copies, to see that a stopped sort hands
// nothing back and keeps nothing alive.
struct Tracked {
  int key = 0;
  std::shared_ptr<int> live;
  Tracked(int k, std::shared_ptr<int> l) : key(k), live(std::move(l)) { ++*live; }
  // Copies the pointer instead of moving it, because the moved-from object is still destroyed
  // later and its destructor dereferences live. Moving one item raises the count from 1 to 2, and
  // destroying the source brings it back to 1.
  Tracked(Tracked&& o) noexcept : key(o.key), live(o.live) { ++*live; }
  // Both objects exist before and after an assignment, so the count stays as it is and only the
  // key is taken over.
  Tracked& operator=(Tracked&& o) noexcept {
    key = o.key;
    return *this;
  }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --*live; }
};

// A 100,000-item sort whose token trips after a chosen number of
// comparisons: inside the first chunk, between chunks, and in the last
// merge pass.
TEST(SortInterruptible, TokenTrippedDuringTheSortEndsItWithNothingReturned) {
  constexpr std::size_t n = 100'000;
  std::mt19937 rng(42);
  std::vector<int> keys(n);
  for (int& k : keys) k = static_cast<int>(rng() % 50'000);

  // Comparisons made by one untripped run: the chunk phase and the total.
  std::uint64_t total = 0;
  {
    CancelToken token;
    std::vector<Position> perm = identity_positions(n);
    ASSERT_TRUE(sort_positions(std::span<Position>(perm), &token, [&](Position a, Position b) {
                  ++total;
                  return keys[a] <=> keys[b];
                }).ok());
  }
  // The last trip point assumes sort_interruptible compares about as often as the sort_positions
  // run measured above: with fewer than total - 100 comparisons the token would never trip.
  for (std::uint64_t trip_at : {std::uint64_t{10}, std::uint64_t{50'000}, total - 100}) {
    auto live = std::make_shared<int>(0);
    {
      std::vector<Tracked> items;
      items.reserve(n);
      for (int k : keys) items.emplace_back(k, live);
      CancelToken token;
      std::uint64_t made = 0;
      auto r = sort_interruptible(std::move(items), &token, [&](const Tracked& a, const Tracked& b) {
        // Testing for equality cancels once, in the middle of a comparison, which still returns
        // its true result.
        if (++made == trip_at) token.cancel();
        return a.key <=> b.key;
      });
      expect_interrupted(r);
      EXPECT_GE(made, trip_at);
      // Stopped within one chunk's sort or 256 merge comparisons of the trip.
      EXPECT_LT(made - trip_at, 20'000u) << trip_at;
    }
    // Read after the inner block closes, when items and r are destroyed, so a count above 0 means
    // a Tracked survived elsewhere.
    EXPECT_EQ(*live, 0) << "items left alive after trip at " << trip_at;
  }
}

TEST(ApplyPermutation, TrippedTokenPutsEveryRowBack) {
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({i});
  std::vector<Position> perm = identity_positions(rows.size());
  std::reverse(perm.begin(), perm.end());
  const auto before = rows;
  CancelToken token;
  token.cancel();
  expect_interrupted(apply_permutation(rows, perm, perm.size(), &token));
  EXPECT_EQ(rows, before);

  CancelToken live;
  // Runs on the same rows the interrupted call had to restore; reversing 1000 rows brings 999 to
  // the front.
  ASSERT_TRUE(apply_permutation(rows, perm, perm.size(), &live).ok());
  EXPECT_EQ(rows.front(), std::vector<int>{999});
  EXPECT_EQ(rows.back(), std::vector<int>{0});
}

TEST(KeepCount, NegativeCountsAreZeroAndTheSumSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t offset;
    std::uint64_t keep;
  };
  // A negative limit or offset counts as 0, so {-5, 2} keeps 0 + 2 = 2. The large sums are formed
  // in unsigned arithmetic because kMax + 1 would overflow int64; no limit expects the largest
  // uint64 value.
  const Case cases[] = {
      {3, 0, 3},
      {3, 1, 4},
      {-5, 2, 2},
      {4, -3, 4},
      {0, 0, 0},
      {kMax, 1, static_cast<std::uint64_t>(kMax) + 1},
      {kMax, kMax, static_cast<std::uint64_t>(kMax) * 2},
      {std::nullopt, 5, kAll},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_count(c.limit, c.offset), c.keep);
}

// Partial selection: the kept prefix holds the smallest keys in order, with
// and without a token, for keeps below, at and above a chunk.
TEST(SelectSortPrefix, KeepsTheSmallestInOrder) {
  for (std::size_t n : {2, 6, 1500, 5000}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<int> keys(n);
    for (int& k : keys) k = static_cast<int>(rng() % 97);
    std::vector<int> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t keep : {std::size_t{1}, n / 2, n - 1, n}) {
      if (keep == 0) continue;
      for (bool with : {false, true}) {
        TokenMode mode(with);
        std::vector<Position> perm = identity_positions(n);
        ASSERT_TRUE(
            select_sort_prefix(std::span<Position>(perm), keep, mode.get(), [&](Position a, Position b) {
              return keys[a] <=> keys[b];
            }).ok());
        // Compares keys, not positions: with only 97 possible keys ties are common, and this test
        // does not fix which tied position comes first.
        std::vector<int> got;
        for (std::size_t i = 0; i < keep; ++i) got.push_back(keys[perm[i]]);
        EXPECT_EQ(got, std::vector<int>(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep)))
            << "n=" << n << " keep=" << keep << " " << mode.name();
        // Covers the entries past keep too: sorted, the whole span must again hold each position
        // exactly once.
        std::vector<Position> all = perm;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, identity_positions(n)) << "not a permutation";
      }
    }
  }
}

TEST(SelectSortPrefix, TokenTrippedDuringSelectionStopsIt) {
  std::vector<int> keys(10'000);
  // 10,007 is prime and larger than the key count, so all keys differ: index 1 gives 7919 and
  // index 2 gives 15,838 - 10,007 = 5831.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>((i * 7919) % 10'007);
  CancelToken token;
  std::uint64_t made = 0;
  std::vector<Position> perm = identity_positions(keys.size());
  expect_interrupted(select_sort_prefix(std::span<Position>(perm), 10, &token, [&](Position a, Position b) {
    if (++made == 300) token.cancel();
    return keys[a] <=> keys[b];
  }));
  // The interrupted result already implies that comparison 300 was reached, so only the overrun
  // needs a bound: at most 556 in total.
  EXPECT_LE(made, 300u + 256u);
}

}  // namespace
}  // namespace viduvurar::sort
