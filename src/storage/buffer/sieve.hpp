// SieveCache: a fixed-capacity map from page to shared page with SIEVE
// eviction. A hit only sets the entry's visited flag; an insertion into a
// full cache moves the hand over the slots, clearing visited flags, until it
// finds an entry that was not visited since the hand last passed it, and
// evicts that one. Newly inserted pages start visited, so a page survives at
// least one full turn of the hand.
//
// Entries are keyed by the file offset of the page frame (512 + id * 8208);
// the index finds an entry by its page id, which names the same frame. The
// index hashes by one multiplication, and under it the frame offsets (a
// progression of step 8208) pile into runs of dozens of slots, each look-up
// a chain of cache misses, while consecutive ids (a table's pages mostly
// are) spread over the table with hardly a collision. The id with all bits
// set names no page of a file and is never cached.
// The slot array, the free-slot stack and the index are sized once at
// creation; the steady state allocates nothing but the pages themselves.
// Not synchronised: the buffer pool calls it under its mutex.
//
// Held evictions: while at least one hold is taken (hold_evicted), a page
// the hand evicts is kept in a side map, up to the largest limit a current
// hold asked for, and get() still finds it there (without a visited flag:
// it takes no slot). The side map obeys the cache's own invalidation: a
// remove() drops the page there too, and an insert() of its id replaces
// it. So a held page is exactly a cached page the capacity would have let
// go; an operation that reads pages and then writes the same pages (a
// forget reading its rows, then deleting them) keeps them between the two
// without raising the capacity for everyone. The last release hands the
// kept pages back for the caller to drop outside its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "storage/buffer/open_map.hpp"
#include "storage/buffer/page_ref.hpp"

namespace viduvurar::storage {

class SieveCache {
 public:
  // Room for `capacity` pages; capacity 0 caches nothing.
  explicit SieveCache(std::size_t capacity);

  // A new reference to the cached page (its visited flag set), or null.
  SharedPage get(PageId page);
  // Starts loading the index slot get(page) reads first (see OpenMap::prefetch).
  void prefetch(PageId page) const noexcept { index_.prefetch(page); }
  // The later steps of a get announced ahead, for a batch of pages whose
  // previous step was asked for all of them first, so that the batch waits
  // for memory once per step instead of once per step and page: the entry
  // (its index slot read), then the page's first lines (its entry read):
  // the reference count a get raises, stored just before the body, and the
  // page header. Nothing changes; a page not cached asks for nothing.
  void prefetch_entry(PageId page) const noexcept {
    if (const std::uint32_t* slot = index_.find(page)) __builtin_prefetch(&entries_[*slot]);
  }
  void prefetch_page(PageId page) const noexcept {
    const std::uint32_t* slot = index_.find(page);
    if (slot == nullptr) return;
    if (const PageBuf* p = entries_[*slot].page.get()) {
      __builtin_prefetch(reinterpret_cast<const std::uint8_t*>(p) - 16);
      __builtin_prefetch(p->data());
    }
  }
  // Caches the page unless the id is cached already (then the first page
  // stays, its flag unchanged). Evicts by the hand when full; the evicted
  // handle is released after the new entry is in place, or, when `evicted`
  // is given, moved there for the caller to release (outside its lock).
  void insert(PageId page, SharedPage handle, SharedPage* evicted = nullptr);
  // Drops the page's entry, if any.
  void remove(PageId page);

  // One more hold; evicted pages are kept (up to `limit` of them, the
  // largest limit of the holds taken) until the last hold is released.
  void hold_evicted(std::size_t limit);
  // One hold fewer; after the last one the kept pages are moved to
  // `released` and the cache keeps none.
  void release_evicted_hold(std::vector<SharedPage>& released);
  // The pages kept by holds (not counted by size()).
  std::size_t held() const noexcept { return held_.size(); }

  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The slot the next eviction scan starts at.
  std::size_t hand() const noexcept { return hand_; }
  bool contains(PageId page) const noexcept { return index_.contains(page); }
  // The longest distance of an index entry from its home slot (a look-up
  // reads that many slots past the first at most).
  std::size_t index_longest_probe() const noexcept { return index_.longest_probe(); }

 private:
  struct Slot {
    std::uint64_t key = 0;  // the frame offset
    SharedPage page;
    PageId id = 0;  // the index's key
    bool visited = false;
  };

  // Vacates one slot by the SIEVE rule; the evicted handle goes to `evicted`.
  bool evict(SharedPage& evicted);

  std::vector<Slot> entries_;
  std::vector<std::uint32_t> free_slots_;
  OpenMap<PageId, std::uint32_t> index_;  // page id -> slot
  std::size_t hand_ = 0;
  std::size_t len_ = 0;
  std::size_t capacity_;
  std::unordered_map<PageId, SharedPage> held_;  // evicted while a hold is taken
  std::size_t holds_ = 0;
  std::size_t held_limit_ = 0;
};

}  // namespace viduvurar::storage
