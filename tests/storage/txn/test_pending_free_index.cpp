// The pending-free index kept between commits, against the chain it
// describes. A small commit driver calls the preparation and the apply
// directly over an in-memory set of chain pages (no tree, no file), so
// sequences the engine meets rarely are cheap to reach: full rewrites whose
// page count tips back and forth, heads that overflow into several pages,
// readers that hold entries back while the chain grows and shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "storage/format.hpp"
#include "storage/support/engine.hpp"
#include "storage/txn/pending_free.hpp"

namespace viduvurar::testing_support {
namespace {

constexpr std::uint64_t kNoReader = std::numeric_limits<std::uint64_t>::max();

// The committed state the commits of the driver go from and to.
struct Store {
  std::map<PageId, SharedPage> chain_pages;  // every chain page ever written, by id
  PageId head = kNoPage;
  std::uint32_t hwm = 0;
  std::uint64_t txn = 0;
  FreeList free_list;
  std::unique_ptr<CommittedPendingFree> index;
  std::set<PageId> live;  // pages in use outside the chain
};

// One commit: `take` pages from the allocator (the free list first), frees
// `freed` (live pages), with `oldest` the oldest reader's snapshot.
Result<void, StorageError> commit(Store& s, std::size_t take, const std::vector<PageId>& freed,
                                  std::uint64_t oldest) {
  PageAllocator alloc(s.free_list, s.hwm);
  std::vector<PageId> used;
  for (std::size_t i = 0; i < take; ++i) used.push_back(VIDU_TRY(alloc.allocate()));
  for (PageId p : freed) alloc.free_page(p);
  PageMap staged;
  PendingFreeInputs in{s.head,  s.hwm, s.txn, s.txn + 1, staged, alloc, oldest,
                       [&](PageId p) -> Result<SharedPage, StorageError> {
                         auto it = s.chain_pages.find(p);
                         if (it == s.chain_pages.end()) return Err{StorageError::page_out_of_bounds(p)};
                         return it->second;
                       }};
  PendingFreePrep prep = VIDU_TRY(prepare_pending_free(in, s.index));
  staged.for_each([&](PageId id, const SharedPage& page) { s.chain_pages[id] = page; });
  s.index->apply(std::move(prep.update), alloc.next_page_id());
  s.index->keep_reused(std::move(prep.reused));
  s.head = prep.new_head;
  s.hwm = alloc.next_page_id();
  s.txn += 1;
  s.free_list = alloc.free_list();
  for (PageId p : used) s.live.insert(p);
  for (PageId p : freed) s.live.erase(p);
  return {};
}

// Every entry of the chain has its location (its page and position, or the
// head mark), nothing else has one, no page is listed twice or is both a
// chain page and an entry, and the free list holds entries only.
std::string check_index(const Store& s) {
  const CommittedPendingFree& index = *s.index;
  if (index.head != s.head) return "the index names another head";
  enum : std::uint8_t { kChain = 1, kEntry = 2, kFree = 4 };
  std::vector<std::uint8_t> seen(s.hwm, 0);
  std::size_t entries = 0;
  for (PageId p = s.head; p != kNoPage;) {
    if (p >= s.hwm || (seen[p] & kChain) != 0) return "chain page " + std::to_string(p) + " out of place";
    seen[p] |= kChain;
    const ConstPageSpan b = s.chain_pages.at(p)->span();
    const std::uint32_t count = load_le32(b.data() + kPendingFreeCountOffset);
    for (std::uint32_t j = 0; j < count; ++j, ++entries) {
      const std::uint8_t* e = b.data() + kPendingFreeEntriesOffset + j * kPendingFreeEntrySize;
      const PageId page = load_le32(e);
      auto at_text = [&] {
        return "entry " + std::to_string(page) + " at " + std::to_string(p) + "[" + std::to_string(j) + "]";
      };
      if (page >= s.hwm || (seen[page] & kEntry) != 0) return at_text() + " out of bounds or listed twice";
      seen[page] |= kEntry;
      const EntryLocation* at = index.locations.find(page);
      if (at == nullptr) return at_text() + " has no location";
      if (at->entry.freed_at != load_le64(e + 4)) return at_text() + " has another freed_at in the index";
      if (at->in_head != (p == s.head)) return at_text() + " has a wrong head mark";
      if (!at->in_head && (at->chain_page != p || at->index != j)) return at_text() + " is located elsewhere";
    }
    p = Page::link(b);
  }
  if (index.locations.size() != entries) return "the index locates pages the chain does not list";
  if (index.waiting.size() + index.ready.size() != entries) return "waiting and ready sets miscount";
  for (PageId p = 0; p < s.hwm; ++p) {
    if (seen[p] == (kChain | kEntry)) return "chain page " + std::to_string(p) + " is also an entry";
  }
  for (PageId p : s.live) {
    if (seen[p] != 0) return "live page " + std::to_string(p) + " is in the chain";
  }
  FreeList fl = s.free_list;
  while (const std::optional<PageId> p = fl.pop()) {
    auto id = [&] { return "free page " + std::to_string(*p); };
    if (*p >= s.hwm || (seen[*p] & kEntry) == 0) return id() + " is not an entry";
    if ((seen[*p] & kFree) != 0) return id() + " listed twice";
    seen[*p] |= kFree;
  }
  return "";
}

// Many commits with the index kept incrementally: tables that shrink (more
// pages freed than taken, the head fills and overflows), grow (the free list
// drains, full rewrites), and readers held across stretches of commits.
TEST(PendingFreeIndex, StaysExactThroughManyCommitsWithReaders) {
  for (std::uint64_t seed : {7u, 8u, 9u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    Store s;
    s.txn = 1;
    s.hwm = 6000;
    for (PageId p = 10; p < 6000; ++p) s.live.insert(p);
    std::multiset<std::uint64_t> readers;
    std::vector<std::pair<std::uint64_t, int>> held;  // (snapshot, commit it ends after)
    int full_rewrites = 0, long_chains = 0;
    for (int c = 0; c < 2500; ++c) {
      const int phase = (c / 250) % 3;  // shrinking, steady, growing
      std::size_t take = rng() % 4, frees = rng() % 4;
      if (phase == 0) frees += rng() % 12;
      if (phase == 2) take += rng() % 30;
      if (rng() % 50 == 0) frees += 200 + rng() % 500;  // a range deleted
      std::vector<PageId> freed;
      for (std::size_t i = 0; i < frees && !s.live.empty(); ++i) {
        auto it = s.live.lower_bound(static_cast<PageId>(rng() % s.hwm));
        if (it == s.live.end()) it = s.live.begin();
        if (std::find(freed.begin(), freed.end(), *it) == freed.end()) freed.push_back(*it);
      }
      const std::uint64_t oldest = readers.empty() ? kNoReader : *readers.begin();
      const std::vector<PageId> before = s.index ? s.index->chain_page_ids() : std::vector<PageId>{};
      ASSERT_OK(commit(s, take, freed, oldest));
      ASSERT_EQ(check_index(s), "") << "after commit " << c;
      const std::vector<PageId> after = s.index->chain_page_ids();
      if (after.size() > 1) ++long_chains;
      if (before.size() > 1 && std::none_of(before.begin(), before.end(), [&](PageId p) {
            return std::find(after.begin(), after.end(), p) != after.end();
          }))
        ++full_rewrites;
      for (auto it = held.begin(); it != held.end();) {
        if (it->second > c) {
          ++it;
          continue;
        }
        readers.erase(readers.find(it->first));
        it = held.erase(it);
      }
      if (held.size() < 3 && rng() % 30 == 0) {
        held.emplace_back(s.txn, c + 5 + static_cast<int>(rng() % 300));
        readers.insert(s.txn);
      }
      if (c % 500 == 499) {
        // As after an open: no reader, an empty free list, the index rebuilt
        // from the chain by the next commit.
        held.clear();
        readers.clear();
        s.index.reset();
        s.free_list = FreeList();
      }
    }
    // The workload reached what it is about.
    EXPECT_GT(long_chains, 0);
    EXPECT_GT(full_rewrites, 0);
  }
}

// Two stores take the same commits, `forget` clearing some of what one of
// them keeps between commits before each: the chain pages written, the
// heads and the free list's pop order must not differ, through small
// commits, ranges deleted (buffers beyond the kept size), full rewrites and
// readers. `chunk_on_top` counts the commits of the kept store that began
// with the index's remembered head chunk on top of the free list.
template <class Forget>
void same_commits_with_and_without(Forget&& forget, Store& kept, int* chunk_on_top = nullptr) {
  std::mt19937_64 rng(11);
  Store fresh;
  for (Store* s : {&kept, &fresh}) {
    s->txn = 1;
    s->hwm = 4000;
    for (PageId p = 10; p < 4000; ++p) s->live.insert(p);
  }
  std::uint64_t reader = kNoReader;
  for (int c = 0; c < 1200; ++c) {
    const int phase = (c / 200) % 3;  // shrinking, steady, growing
    std::size_t take = rng() % 4, frees = rng() % 4;
    if (phase == 0) frees += rng() % 12;
    if (phase == 2) take += rng() % 30;
    if (rng() % 60 == 0) frees += 100 + rng() % 400;
    std::vector<PageId> freed;
    for (std::size_t i = 0; i < frees && !kept.live.empty(); ++i) {
      auto it = kept.live.lower_bound(static_cast<PageId>(rng() % kept.hwm));
      if (it == kept.live.end()) it = kept.live.begin();
      if (std::find(freed.begin(), freed.end(), *it) == freed.end()) freed.push_back(*it);
    }
    if (rng() % 40 == 0) reader = reader == kNoReader ? kept.txn : kNoReader;
    if (fresh.index) forget(*fresh.index);
    if (chunk_on_top != nullptr && kept.index && kept.index->head_chunk &&
        kept.free_list.top_chunk() == kept.index->head_chunk)
      ++*chunk_on_top;
    ASSERT_OK(commit(kept, take, freed, reader));
    ASSERT_OK(commit(fresh, take, freed, reader));
    ASSERT_EQ(check_index(kept), "") << "after commit " << c;
    ASSERT_EQ(kept.head, fresh.head) << "after commit " << c;
    ASSERT_EQ(kept.hwm, fresh.hwm) << "after commit " << c;
    for (PageId p = kept.head; p != kNoPage; p = Page::link(kept.chain_pages.at(p)->span())) {
      const ConstPageSpan a = kept.chain_pages.at(p)->span();
      const ConstPageSpan b = fresh.chain_pages.at(p)->span();
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "chain page " << p << " after commit " << c;
    }
    FreeList a = kept.free_list, b = fresh.free_list;
    ASSERT_EQ(a.total(), b.total()) << "after commit " << c;
    for (std::optional<PageId> p = a.pop(); p; p = a.pop()) ASSERT_EQ(p, b.pop()) << "after commit " << c;
  }
}

// The index keeps the buffers of one commit for the next (emptied, up to a
// size); the other store starts every commit without kept buffers.
TEST(PendingFreeIndex, KeptBuffersChangeNothingWritten) {
  Store kept;
  same_commits_with_and_without([](CommittedPendingFree& index) { index.spare = PendingFreeBuffers(); }, kept);
  if (HasFatalFailure()) return;
  // The kept buffers were in use.
  EXPECT_GT(kept.index->spare.written.capacity() + kept.index->spare.dropped_locations.capacity(), 0u);
}

// The index remembers the free-list chunk of the head's released entries,
// and the next commit drops what is left of it without a look-up per id; the
// other store forgets it before every commit and pops them one by one.
TEST(PendingFreeIndex, RememberedHeadChunkChangesNothingWritten) {
  Store kept;
  int chunk_on_top = 0;
  same_commits_with_and_without([](CommittedPendingFree& index) { index.head_chunk.reset(); }, kept,
                                &chunk_on_top);
  if (HasFatalFailure()) return;
  // The workload reached the case, most commits of the steady phases.
  EXPECT_GT(chunk_on_top, 300);
}

}  // namespace
}  // namespace viduvurar::testing_support
