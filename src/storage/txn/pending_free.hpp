// Pending-free pages: the pages commits freed, kept until no read snapshot
// can reach them and then handed to the page allocator's free list.
//
// Every page a commit frees becomes an entry (freed_at = the freeing
// commit's id, page). Entries are stored on disk as a chain of PendingFree
// pages whose head the commit slot records; the chain lists every freed page
// that has not been reused: those still waiting for readers and those
// already released into the free list. At each commit the entries no live
// snapshot can see are released, and pages taken from the free list drop
// out of the chain. CommittedPendingFree indexes the committed chain in
// memory between commits, so a typical commit rewrites only the head page.
//
// An entry is "ready" when it names a chain page a commit replaced: no
// snapshot reads chain pages, so it may be reused from the next commit on.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "storage/buffer/allocator.hpp"
#include "storage/buffer/open_map.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

struct PendingEntry {
  std::uint64_t freed_at;
  PageId page;
  auto operator<=>(const PendingEntry&) const = default;
};

struct ChainPageRecord {
  std::vector<PendingEntry> entries;  // in on-page order
  std::uint64_t txn = 0;              // the commit that wrote the page
  std::uint64_t run = 1;              // pages from this one to the end of its run
  PageId next = kNoPage;
};

// Where an entry of the committed chain lies. Entries of the head page are
// only marked `in_head`: a commit rewrites the head (in a new page, its
// entries in a new order) far more often than any other chain page, and the
// head's entries are found through the head itself, so their page and
// position are not kept and rewriting the head touches only the entries it
// adds or drops. `chain_page` and `index` hold for entries of other pages.
struct EntryLocation {
  PendingEntry entry;
  std::uint64_t index = 0;  // position in its chain page (not in the head)
  PageId chain_page = kNoPage;
  bool ready = false;
  bool in_head = false;
};

struct PendingFreeUpdate;

// The buffers one commit's preparation fills and its update carries. The
// index keeps them, emptied, between commits (only their storage is kept),
// so that a small commit allocates none of them.
struct PendingFreeBuffers {
  std::vector<PageId> chain_ids;            // chain pages taken for the new head
  std::vector<PendingEntry> later;          // a head's entries after the split
  std::vector<PageId> dropped_locations;    // PendingFreeUpdate's lists
  std::vector<PageId> dropped_chain_pages;
  std::vector<std::pair<PageId, ChainPageRecord>> written;
  PageSet reused;                           // PendingFreePrep::reused

  // Empties every buffer, keeping its storage.
  void clear() noexcept;
};

// Locations are looked up for every entry of the head page at each commit,
// so they live in a flat open-addressing table (no node per entry).
struct CommittedPendingFree {
  std::unordered_map<PageId, ChainPageRecord> pages;
  OpenMap<PageId, EntryLocation> locations;
  std::uint64_t txn = 0;
  std::set<PendingEntry> waiting;
  std::set<PendingEntry> ready;
  std::uint64_t released_through = 0;
  std::uint64_t ready_released_through = 0;
  PageId head = kNoPage;
  std::uint32_t high_water_mark = 0;
  // The entry storage of the head record the last commit replaced, empty,
  // for the next head rewrite to build its list in (at most about a page's
  // worth is kept).
  std::vector<PendingEntry> spare_list;
  // The last commit's buffers, emptied, for the next preparation.
  PendingFreeBuffers spare;
  // The free-list chunk the last commit pushed, when every id in it is a
  // released entry of the head page (null otherwise). The next commit finds
  // what is left of it on top of its free list and drops it in one step
  // instead of looking up each id's location: while a table shrinks, the
  // head holds hundreds of released pages and every commit pushes them back
  // in their new order. Holding the chunk keeps its address from being
  // reused by another.
  std::shared_ptr<const std::vector<PageId>> head_chunk;

  // Applies a prepared update and stores the transaction's high-water mark;
  // the update's lists are kept (emptied) in `spare`.
  void apply(PendingFreeUpdate update, std::uint32_t high_water_mark);
  // Takes back a finished commit's set of reused pages (emptied) for the
  // next preparation.
  void keep_reused(PageSet reused) noexcept;
  // The chain's page ids in chain order.
  std::vector<PageId> chain_page_ids() const;
  // (found, freed_at) of a ready entry of `page`.
  std::pair<bool, std::uint64_t> is_ready_entry(PageId page) const;
};

struct PendingFreeUpdate {
  // A full rewrite: the new index, its waiting and ready sets left empty and
  // their entries listed in ascending order instead; apply() builds the sets
  // from the nodes of the sets it replaces, so that a rewrite of thousands
  // of entries allocates and frees no node for them.
  std::unique_ptr<CommittedPendingFree> replacement;
  std::vector<PendingEntry> replacement_waiting;
  std::vector<PendingEntry> replacement_ready;
  std::vector<PageId> dropped_locations;
  std::vector<PageId> dropped_chain_pages;
  std::vector<std::pair<PageId, ChainPageRecord>> written;
  std::uint64_t txn = 0;
  std::uint64_t released_through = 0;
  std::uint64_t ready_released_through = 0;
  PageId head = kNoPage;
  std::shared_ptr<const std::vector<PageId>> head_chunk;  // CommittedPendingFree::head_chunk
};

// What the commit hands to the preparation.
struct PendingFreeInputs {
  PageId committed_head;
  std::uint32_t committed_hwm;
  std::uint64_t committed_txn;
  std::uint64_t new_txn;
  PageMap& pages;        // the transaction's dirty-page map
  PageAllocator& alloc;  // freed / allocated lists, free list, high-water mark
  std::uint64_t oldest_reader;
  // Reads a committed chain page (through the buffer pool).
  std::function<Result<SharedPage, StorageError>(PageId)> fetch;
};

struct PendingFreePrep {
  PageId new_head = kNoPage;
  PendingFreeUpdate update;
  PageSet reused;  // R': reused pages, chain pages taken from the free list included
  std::uint64_t release_bound = 0;
};

// Rebuilds the index from the chain named by a commit slot, verifying it.
Result<std::unique_ptr<CommittedPendingFree>, StorageError> rebuild_pending_free(const PendingFreeInputs& in);

// Prepares the commit's pending-free changes: stages the new chain pages in
// the page map, updates the allocator's free list and returns the update.
// `index` is the manager's index (taken out for the commit); it is used when
// it matches the committed slot and rebuilt otherwise.
Result<PendingFreePrep, StorageError> prepare_pending_free(PendingFreeInputs& in,
                                                           std::unique_ptr<CommittedPendingFree>& index);

// Writes `entries` into chain pages `ids` (the last pointing at `next_of_last`);
// the records, in `out` (emptied first), take the list's storage where one
// page holds it all.
void write_pending_free_pages(std::vector<PendingEntry>&& entries, const std::vector<PageId>& ids,
                              PageId next_of_last, std::size_t split, std::uint64_t txn, PageMap& pages,
                              std::vector<std::pair<PageId, ChainPageRecord>>& out);
std::vector<std::pair<PageId, ChainPageRecord>> write_pending_free_pages(
    std::vector<PendingEntry>&& entries, const std::vector<PageId>& ids, PageId next_of_last, std::size_t split,
    std::uint64_t txn, PageMap& pages);

}  // namespace viduvurar::storage
