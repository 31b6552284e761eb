// The full rewrite of the pending-free chain, driven directly: a committed
// index whose released entries all sit on the free list, a commit that frees
// one page, and chains sized so that taking pages for the new chain from the
// free list moves the entry count across a page boundary.
//
// Whatever the sizes, the new chain's pages are neither entries of the new
// index nor on the new free list, and the free list holds each released
// entry once. A chain page also listed as free would be handed out to a
// table while the chain still names it.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/txn/pending_free.hpp"

namespace viduvurar::storage {
namespace {

struct RewriteCase {
  const char* name;
  std::vector<std::size_t> chain;  // entries per chain page, head first
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class PendingFreeFullRewrite : public ::testing::TestWithParam<RewriteCase> {};

constexpr std::uint32_t kHighWaterMark = 5000;
constexpr std::uint64_t kCommittedTxn = 5;
constexpr PageId kFreedByCommit = 4000;

TEST_P(PendingFreeFullRewrite, ChainPagesAreNeverAlsoFree) {
  const RewriteCase& c = GetParam();
  // Chain pages 1..k; entries from page 100 on, all freed at txn 3 and
  // released by an earlier commit (so all of them are on the free list).
  auto index = std::make_unique<CommittedPendingFree>();
  index->txn = kCommittedTxn;
  index->high_water_mark = kHighWaterMark;
  index->released_through = 4;
  index->ready_released_through = 4;
  index->head = 1;
  std::vector<PageId> released;
  PageId next_entry = 100;
  for (std::size_t i = 0; i < c.chain.size(); ++i) {
    const PageId id = static_cast<PageId>(i + 1);
    ChainPageRecord record;
    record.txn = kCommittedTxn;
    record.run = c.chain.size() - i;
    record.next = i + 1 < c.chain.size() ? id + 1 : kNoPage;
    for (std::size_t j = 0; j < c.chain[i]; ++j) {
      const PendingEntry e{3, next_entry++};
      index->locations.insert_or_assign(e.page, EntryLocation{e, j, id, false, id == index->head});
      index->waiting.insert(e);
      record.entries.push_back(e);
      released.push_back(e.page);
    }
    index->pages.emplace(id, std::move(record));
  }
  const std::size_t entries = released.size();

  PageMap pages;
  PageAllocator alloc(FreeList::from_ids(released), kHighWaterMark);
  alloc.free_page(kFreedByCommit);
  PendingFreeInputs in{1,
                       kHighWaterMark,
                       kCommittedTxn,
                       kCommittedTxn + 1,
                       pages,
                       alloc,
                       std::numeric_limits<std::uint64_t>::max(),
                       [](PageId p) -> Result<SharedPage, StorageError> {
                         return Err{StorageError::page_out_of_bounds(p)};
                       }};
  PendingFreePrep prep = testing_support::take(prepare_pending_free(in, index));
  ASSERT_TRUE(prep.update.replacement) << "a full rewrite replaces the whole index";
  const CommittedPendingFree& after = *prep.update.replacement;

  const std::vector<PageId> chain = after.chain_page_ids();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), prep.new_head);
  std::set<PageId> chain_set(chain.begin(), chain.end());
  for (PageId p : chain) {
    EXPECT_FALSE(after.locations.contains(p)) << "chain page " << p << " is also an entry";
    EXPECT_NE(pages.find(p), nullptr) << "chain page " << p << " is not staged";
  }

  FreeList fl = alloc.free_list();
  std::set<PageId> free;
  while (const std::optional<PageId> p = fl.pop()) {
    EXPECT_TRUE(free.insert(*p).second) << "page " << *p << " is free twice";
    EXPECT_FALSE(chain_set.contains(*p)) << "page " << *p << " is both a chain page and free";
    EXPECT_TRUE(after.locations.contains(*p)) << "free page " << *p << " is not an entry";
  }
  // Entries: the old ones less those that became chain pages, the old chain
  // pages, the freed page. Pages taken from the free list for the chain are
  // the only entries that leave.
  std::size_t from_free_list = 0;
  for (PageId p : chain) from_free_list += p >= 100 && p < 100 + entries;
  EXPECT_EQ(after.locations.size(), entries - from_free_list + c.chain.size() + 1);
  EXPECT_EQ(free.size(), entries - from_free_list);
  // Exactly the pages the entries need.
  EXPECT_EQ(chain.size(), (after.locations.size() + kPendingFreeMaxEntries - 1) / kPendingFreeMaxEntries);

  // Applied over the old index (whose set nodes it reuses), the waiting and
  // ready sets hold every entry once, each in the set its location names:
  // the old chain pages are ready, the rest waiting.
  const std::size_t located = after.locations.size();
  index->apply(std::move(prep.update), alloc.next_page_id());
  EXPECT_EQ(index->locations.size(), located);
  EXPECT_EQ(index->waiting.size() + index->ready.size(), located);
  EXPECT_EQ(index->ready.size(), c.chain.size());
  index->locations.for_each([&](PageId p, const EntryLocation& at) {
    EXPECT_EQ(at.entry.page, p);
    EXPECT_TRUE((at.ready ? index->ready : index->waiting).contains(at.entry)) << "entry of page " << p;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PendingFreeFullRewrite,
    ::testing::Values(
        // Taking the second page drops the count needed from two pages to
        // one; giving it back raises it again.
        RewriteCase{"two_page_boundary", {600, 73}},
        RewriteCase{"two_page_boundary_single_chain_page", {674}},
        RewriteCase{"three_page_boundary", {674, 674}},
        // Next to the boundaries.
        RewriteCase{"below_two_page_boundary", {600, 72}},
        RewriteCase{"above_two_page_boundary", {600, 74}},
        RewriteCase{"one_page", {300}}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace viduvurar::storage
