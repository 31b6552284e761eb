#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/buffer/page_ref.hpp"
#include "storage/buffer/sieve.hpp"

namespace viduvurar::storage {
namespace {

SharedPage page_tagged(PageId id, std::uint64_t txn) {
  SharedPage p = new_page();
  Page::init_into(p->span(), id, PageType::Leaf, txn);
  return p;
}

std::vector<PageId> cached(const SieveCache& cache, std::initializer_list<PageId> candidates) {
  std::vector<PageId> out;
  for (PageId id : candidates) {
    if (cache.contains(id)) out.push_back(id);
  }
  return out;
}

TEST(SieveCache, EvictsUnvisitedEntriesInHandOrder) {
  constexpr PageId A = 1, B = 2, C = 3, D = 4, E = 5;
  SieveCache cache(3);
  for (PageId id : {A, B, C}) cache.insert(id, page_tagged(id, 1));
  cache.insert(D, page_tagged(D, 1));
  EXPECT_EQ(cached(cache, {A, B, C, D}), (std::vector<PageId>{B, C, D}));
  EXPECT_EQ(cache.hand(), 1u);  // one past the victim in slot 0

  ASSERT_NE(cache.get(B), nullptr);
  cache.insert(E, page_tagged(E, 1));
  EXPECT_EQ(cached(cache, {A, B, C, D, E}), (std::vector<PageId>{B, D, E}));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(SieveCache, SmallCapacitiesAndRepeatedIds) {
  SieveCache none(0);
  none.insert(1, page_tagged(1, 1));
  EXPECT_EQ(none.get(1), nullptr);
  EXPECT_EQ(none.size(), 0u);

  SieveCache one(1);
  one.insert(1, page_tagged(1, 1));
  one.insert(2, page_tagged(2, 1));
  EXPECT_EQ(one.get(1), nullptr);
  EXPECT_NE(one.get(2), nullptr);

  // The first insertion of an id wins; a remove lets a new page in.
  SieveCache cache(4);
  cache.insert(7, page_tagged(7, 10));
  cache.insert(7, page_tagged(7, 11));
  EXPECT_EQ(Page::txn_id(cache.get(7)->span()), 10u);
  cache.remove(7);
  cache.remove(99);
  EXPECT_EQ(cache.get(7), nullptr);
  cache.insert(7, page_tagged(7, 12));
  EXPECT_EQ(Page::txn_id(cache.get(7)->span()), 12u);
}

// An insertion that hands its victim back evicts what a plain insertion
// evicts, and the victim is the caller's last reference to release.
TEST(SieveCache, EvictedPageIsHandedBackWhenAsked) {
  SieveCache plain(3);
  SieveCache handing(3);
  for (PageId id = 1; id <= 12; ++id) {
    if (id % 4 == 0) {
      (void)plain.get(id - 2);
      (void)handing.get(id - 2);
    }
    plain.insert(id, page_tagged(id, 1));
    SharedPage evicted;
    handing.insert(id, page_tagged(id, 1), &evicted);
    EXPECT_EQ(evicted != nullptr, id > 3) << id;
    if (evicted) {
      EXPECT_EQ(evicted.use_count(), 1) << id;
      EXPECT_FALSE(handing.contains(Page::page_id(evicted->span()))) << id;
    }
    for (PageId k = 1; k <= id; ++k) EXPECT_EQ(plain.contains(k), handing.contains(k)) << id << " " << k;
    EXPECT_EQ(plain.hand(), handing.hand());
  }
}

// While a hold is taken the pages the hand evicts are still found, up to the
// hold's limit; a remove or a new insertion of the id wins over the kept
// copy, the slots behave as without a hold, and the last release drops
// what was kept.
TEST(SieveCache, HeldEvictionsStayFoundUntilTheLastRelease) {
  SieveCache cache(2);
  SieveCache plain(2);
  cache.hold_evicted(2);
  cache.hold_evicted(1);  // the larger limit counts
  for (PageId id = 1; id <= 5; ++id) {
    cache.insert(id, page_tagged(id, 1));
    plain.insert(id, page_tagged(id, 1));
    EXPECT_EQ(cache.hand(), plain.hand()) << id;
    EXPECT_EQ(cache.size(), plain.size()) << id;
  }
  // 1 and 2 were evicted first and kept; 3 met the limit and went.
  EXPECT_EQ(cache.held(), 2u);
  const std::pair<PageId, bool> expected[] = {{1, true}, {2, true}, {3, false}, {4, true}, {5, true}};
  for (const auto& [id, found] : expected) {
    SharedPage got = cache.get(id);
    EXPECT_EQ(got != nullptr, found) << id;
    if (got) {
      EXPECT_EQ(Page::page_id(got->span()), id);
    }
  }
  EXPECT_FALSE(cache.contains(1));  // kept, not cached: it takes no slot

  cache.remove(1);
  EXPECT_EQ(cache.get(1), nullptr);
  cache.insert(2, page_tagged(2, 9));  // evicts 4 into the freed room of the side map
  EXPECT_EQ(Page::txn_id(cache.get(2)->span()), 9u);
  EXPECT_NE(cache.get(4), nullptr);

  std::vector<SharedPage> released;
  cache.release_evicted_hold(released);
  EXPECT_TRUE(released.empty());  // one hold is still taken
  EXPECT_NE(cache.get(4), nullptr);
  cache.release_evicted_hold(released);
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].use_count(), 1);
  EXPECT_EQ(cache.held(), 0u);
  EXPECT_EQ(cache.get(4), nullptr);
  // Without a hold an eviction is released again.
  SharedPage evicted;
  cache.insert(6, page_tagged(6, 1), &evicted);
  EXPECT_NE(evicted, nullptr);
  EXPECT_EQ(cache.held(), 0u);
}

// Page images freed on a thread are handed out again by that thread's next
// allocations, up to the stock's bound; a block freed past the bound goes
// back to the heap.
TEST(PageBlocks, FreedPagesAreReusedUpToTheStockBound) {
  std::vector<SharedPage> held;
  for (std::size_t i = 0; i < page_blocks::kStockBlocks + 4; ++i) held.push_back(new_page());
  const std::size_t before = page_blocks::stocked();
  std::vector<const PageBuf*> freed;
  for (std::size_t i = 0; i < 3; ++i) {
    freed.push_back(held.back().get());
    held.pop_back();
  }
  EXPECT_EQ(page_blocks::stocked(), std::min(before + 3, page_blocks::kStockBlocks));
  // Last freed, first reused.
  const SharedPage again = new_page();
  EXPECT_EQ(again.get(), freed.back());
  held.clear();
  EXPECT_EQ(page_blocks::stocked(), page_blocks::kStockBlocks);
  // Another thread starts with a stock of its own.
  std::size_t other = 99;
  std::thread([&] { other = page_blocks::stocked(); }).join();
  EXPECT_EQ(other, 0u);
}

TEST(SieveCache, ManyPagesKeepInvariants) {
  SieveCache cache(64);
  for (PageId id = 0; id < 5000; ++id) {
    cache.insert(id, page_tagged(id, id));
    if (id % 3 == 0) (void)cache.get(id / 2);
    if (id % 7 == 0) cache.remove(id - 1);
    ASSERT_LE(cache.size(), 64u);
  }
  std::size_t found = 0;
  for (PageId id = 0; id < 5000; ++id) {
    if (SharedPage p = cache.get(id)) {
      EXPECT_EQ(Page::page_id(p->span()), id);
      ++found;
    }
  }
  EXPECT_EQ(found, cache.size());
}

// The pages of a table mostly have neighbouring ids; a cache holding a
// large file's worth of them finds each within a slot or two of its home
// (a look-up reads one line of the index, not a chain of them). The id
// with all bits set is no page of a file and stays uncached.
TEST(SieveCache, IndexProbeRunsStayShortForRunsOfIds) {
  const SharedPage shared = page_tagged(0, 1);  // one body under every id: only the index is measured
  struct Case {
    PageId first, step, count;
  } cases[] = {{0, 1, 70000}, {1, 1, 126000}, {5000, 2, 60000}, {0xFFFF0000u, 1, 40000}, {3, 7, 50000}};
  for (const Case& c : cases) {
    SieveCache cache(126024);
    for (PageId k = 0; k < c.count; ++k) cache.insert(c.first + k * c.step, shared);
    ASSERT_EQ(cache.size(), c.count);
    EXPECT_LE(cache.index_longest_probe(), 3u) << "first " << c.first << " step " << c.step;
    EXPECT_NE(cache.get(c.first + (c.count - 1) * c.step), nullptr);
    EXPECT_EQ(cache.get(c.first + c.count * c.step), nullptr);
  }
  SieveCache cache(4);
  cache.insert(0xFFFFFFFFu, shared);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get(0xFFFFFFFFu), nullptr);
  cache.remove(0xFFFFFFFFu);
  cache.insert(7, shared);
  EXPECT_TRUE(cache.contains(7));
}

TEST(OpenMap, InsertEraseAndProbeRuns) {
  OpenMap<std::uint32_t, std::uint32_t> map;
  for (std::uint32_t i = 0; i < 10000; ++i) map.insert_or_assign(i * 37, i);
  for (std::uint32_t i = 0; i < 10000; i += 2) ASSERT_TRUE(map.erase(i * 37));
  EXPECT_FALSE(map.erase(1));
  EXPECT_EQ(map.size(), 5000u);
  // The empty-slot marker is never a stored key (page 0xFFFFFFFF is no page).
  EXPECT_EQ(map.find(0xFFFFFFFFu), nullptr);
  EXPECT_FALSE(map.contains(0xFFFFFFFFu));
  EXPECT_FALSE(map.erase(0xFFFFFFFFu));
  EXPECT_EQ(map.size(), 5000u);
  for (std::uint32_t i = 0; i < 10000; ++i) {
    const std::uint32_t* v = map.find(i * 37);
    if (i % 2 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, i);
    }
  }
  const std::size_t buckets = map.bucket_count();
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.bucket_count(), buckets);
  EXPECT_EQ(map.find(37), nullptr);
}

}  // namespace
}  // namespace viduvurar::storage
