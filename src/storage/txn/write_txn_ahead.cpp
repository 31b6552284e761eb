// Committed pages the write transaction loads ahead in batches
// (write_ahead.hpp).
#include "storage/txn/write_ahead.hpp"

#include <algorithm>
#include <array>

#include "storage/page/branch_node.hpp"
#include "storage/txn/leaf_run_ahead.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

// Loads committed pages several at a time, taking what it can from the shared pool and the
// remainder from the file in one call. Callers reach the common fetch by three routes: a forward
// walk over a branch's children, a peek at the leaves that upcoming keys fall in, and a sorted
// delete that uses that peek. Fetched pages end up in the transaction's page map or in the walk's
// held list. Loading ahead is optional work: a page it does not deliver is left as an empty slot
// or null, and the ordinary single-page path must still load it.
void fetch_committed_batch(WriteTxn& txn, std::span<const PageId> ids, std::span<SharedPage> out) {
  const CommitSlot& committed = txn.committed();
  fetch_committed_pages(CommittedReads{txn.manager(), txn.pages(), committed.high_water_mark, committed.txn_id}, ids,
                        out, false);
}

// Fills out[i] for ids[i] where the page is obtained and passes its identity check; other slots
// keep what the caller put there. Fewer than two usable ids load nothing, so a lone page is left
// to the caller.
void fetch_committed_pages(const CommittedReads& from, std::span<const PageId> ids, std::span<SharedPage> out,
                           bool fill_pool) {
  VIDU_ASSERT(ids.size() == out.size() && ids.size() <= kLoadBatch, "a batch has one slot per page, at most a batch");
  if (ids.size() < 2 || !batch_loads_pay()) return;
  std::array<PageId, kLoadBatch> wanted;
  // Remembers where each kept id came from, since ids at or past the high water mark are dropped.
  // With a mark of 800, ids {5, 900, 7} give wanted {5, 7} and slot {0, 2}, so page 7 lands in
  // out[2].
  std::array<std::size_t, kLoadBatch> slot;
  std::size_t n = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= from.high_water_mark) continue;
    wanted[n] = ids[i];
    slot[n++] = i;
  }
  if (n < 2) return;
  TxnManager& manager = from.manager;
  std::array<SharedPage, kLoadBatch> got;
  std::array<PageId, kLoadBatch> miss_ids;
  std::array<std::size_t, kLoadBatch> miss_at;
  std::size_t misses = 0;
  // The pool's hits under one hold; its misses are loaded, not inserted.
  manager.pool().with_cache([&](SieveCache& cache) {
    for (std::size_t m = 0; m < n; ++m) cache.prefetch(wanted[m]);
    for (std::size_t m = 0; m < n; ++m) {
      got[m] = cache.get(wanted[m]);
      if (!got[m]) {
        miss_ids[misses] = wanted[m];
        miss_at[misses++] = m;
      }
    }
  });
  if (misses > 0) {
    // The file is read after the hold on the pool has ended, so the pool is not held during the
    // I/O.
    std::array<SharedPage, kLoadBatch> loaded;
    load_pages_from_file(manager.io(), manager.page_keys(), std::span<const PageId>(miss_ids.data(), misses),
                         std::span(loaded.data(), misses));
    for (std::size_t k = 0; k < misses; ++k) {
      // The insert has to precede the move below, which empties loaded[k].
      if (fill_pool && loaded[k]) manager.pool().insert(miss_ids[k], loaded[k]);
      got[miss_at[k]] = std::move(loaded[k]);
    }
  }
  for (std::size_t m = 0; m < n; ++m) {
    if (got[m] && page_identity_ok(got[m]->span(), wanted[m], from.txn_id)) out[slot[m]] = std::move(got[m]);
  }
}

void load_batch_into_map(WriteTxn& txn, std::span<const PageId> ids) {
  PageMap& pages = txn.pages();
  std::array<PageId, kLoadBatch> wanted;
  std::size_t n = 0;
  for (const PageId id : ids) {
    // Repeated ids and pages already in the map are skipped, so a page the transaction has there
    // is not replaced by its committed image. Ids beyond one batch are dropped.
    if (n < kLoadBatch && !pages.contains(id) && std::find(wanted.begin(), wanted.begin() + n, id) == wanted.begin() + n)
      wanted[n++] = id;
  }
  std::array<SharedPage, kLoadBatch> got;
  fetch_committed_batch(txn, std::span<const PageId>(wanted.data(), n), std::span(got.data(), n));
  for (std::size_t m = 0; m < n; ++m) {
    if (got[m]) pages.insert_or_assign(wanted[m], std::move(got[m]));
  }
}

// Returns the page for id, or null when the caller must load it. Batches double while the walk
// asks for the predicted page. With children 10 to 16 absent from the map and kLoadBatch at least
// 4, take(10) loads nothing, take(11) loads 11 and 12, take(12) is served from held, and take(13)
// loads 13 to 16.
SharedPage LeafRunAhead::take(const CommittedReads& from, const PageBuf* branch, std::size_t child, PageId id,
                              bool fill_pool) {
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->first != id) continue;
    SharedPage got = std::move(it->second);
    held.erase(held.begin(), it + 1);  // the walk moves forward
    return got;
  }
  held.clear();
  if (branch == nullptr || !batch_loads_pay()) return nullptr;
  const PageMap& pages = from.pages;
  const ConstPageSpan b = branch->span();
  const std::size_t children = Page::cell_count(b) + 1;
  // A page other than the predicted one means the walk jumped, so the run starts over at one page.
  if (id != expected) run = 1;
  std::array<PageId, kLoadBatch> ids{id};
  std::size_t count = 1;
  std::size_t k = child + 1;
  for (; k < children && count < run; ++k) {
    const PageId next = branch_child_at(b, k);
    if (!pages.contains(next)) ids[count++] = next;
  }
  expected = kNoPage;
  // The prediction is the next child missing from the map, because mapped children need no load.
  for (; k < children && expected == kNoPage; ++k) {
    const PageId next = branch_child_at(b, k);
    if (!pages.contains(next)) expected = next;
  }
  run = std::min(2 * run, kLoadBatch);
  std::array<SharedPage, kLoadBatch> got;
  fetch_committed_pages(from, std::span<const PageId>(ids.data(), count), std::span(got.data(), count), fill_pool);
  for (std::size_t m = 1; m < count; ++m) {
    if (got[m]) held.emplace_back(ids[m], std::move(got[m]));
  }
  return std::move(got[0]);
}

// Expects first to be the absent leaf the caller is about to load. It descends for up to 64
// following keys and batches the distinct leaves they reach; if none is added, the batch of one
// loads nothing.
void load_key_leaves_ahead(WriteTxn& txn, PageId root, const KeysAhead& ahead, PageId first) {
  constexpr std::size_t kPeekKeys = 64;
  PageMap& pages = txn.pages();
  if (pages.contains(first) || !batch_loads_pay()) return;
  const CommitSlot& committed = txn.committed();
  std::array<PageId, kLoadBatch> ids{first};
  std::size_t n = 1;
  PageId last = first;
  const std::size_t end = std::min(ahead.keys.size(), ahead.next + kPeekKeys);
  for (std::size_t j = ahead.next; j < end && n < kLoadBatch; ++j) {
    const ByteView key = ahead.keys[j];
    PageId id = root;
    std::size_t depth = 0;
    for (; depth < ahead.leaf_depth; ++depth) {
      const PageBuf* branch = page_map_get(pages, id);
      if (branch == nullptr && id < committed.high_water_mark) {
        // A committed branch the pool holds enters the map as node_page
        // would enter it; one it does not hold ends this key's descent.
        SharedPage cached = txn.manager().pool().get(id);
        if (cached && page_identity_ok(cached->span(), id, committed.txn_id)) {
          // The pointer is taken before the move empties cached; the map entry then keeps the page
          // alive for the descent.
          branch = cached.get();
          pages.insert_or_assign(id, std::move(cached));
        }
      }
      if (branch == nullptr) break;
      const auto leaf = node_is_leaf(branch->span(), id);
      if (!leaf.ok() || *leaf) break;
      id = branch_child_at(branch->span(), branch_search(branch->span(), key));
    }
    // A descent that stopped early has no leaf id to offer. Neighbouring sorted keys often share a
    // leaf, and comparing with last skips those cheaply.
    if (depth < ahead.leaf_depth || id == last) continue;
    last = id;
    if (pages.contains(id) || std::find(ids.begin(), ids.begin() + n, id) != ids.begin() + n) continue;
    ids[n++] = id;
  }
  load_batch_into_map(txn, std::span<const PageId>(ids.data(), n));
}

namespace {

// Where a descent for `key` through the page map alone stops: the leaf it
// reaches, or the first page it needs that the map does not hold, and that
// page's level (a page that is not a node ends it with no page).
struct MapDescent {
  PageId id = kNoPage;
  std::size_t depth = 0;
  bool leaf = false;
};
MapDescent descend_in_map(const PageMap& pages, PageId root, ByteView key) {
  constexpr std::size_t kDeepest = 64;  // far deeper than any tree; a looping map ends here
  PageId id = root;
  for (std::size_t depth = 0; depth < kDeepest; ++depth) {
    const PageBuf* page = page_map_get(pages, id);
    if (page == nullptr) return {id, depth, false};
    const auto leaf = node_is_leaf(page->span(), id);
    if (!leaf.ok()) break;
    if (*leaf) return {id, depth, true};
    id = branch_child_at(page->span(), branch_search(page->span(), key));
  }
  // With no page and leaf false, the caller neither learns a depth from this nor loads ahead.
  return {};
}

}  // namespace

// Counts the keys for which delete_key reports true. The first error returns at once, with the
// earlier keys already deleted.
Result<std::uint64_t, StorageError> delete_sorted_keys(WriteTxn& txn, std::string_view name,
                                                       std::span<const ByteView> keys) {
  KeysAhead ahead{keys};
  std::uint64_t existed = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // From the second key on the tree is open: a leaf the next delete would
    // load loads with the leaves of the keys after it.
    const TreeState* state = i > 0 && txn.poison() == kHealthy && batch_loads_pay() ? txn.find_table_state(name) : nullptr;
    if (state != nullptr) {
      // All bits set means the leaf depth is still unknown. It is learned from the previous key's
      // path, if the map holds that path down to its leaf.
      if (ahead.leaf_depth == ~std::size_t{0}) {
        const MapDescent known = descend_in_map(txn.pages(), state->root, keys[i - 1]);
        if (known.leaf) ahead.leaf_depth = known.depth;
      }
      const MapDescent at = descend_in_map(txn.pages(), state->root, keys[i]);
      // Loading ahead needs a missing page exactly at leaf level. Depth 0 is excluded, as a root
      // that is a leaf has no neighbours.
      if (!at.leaf && at.id != kNoPage && at.depth > 0 && at.depth == ahead.leaf_depth) {
        // Key i is already covered by at.id, so peeking starts one key later.
        ahead.next = i + 1;
        load_key_leaves_ahead(txn, state->root, ahead, at.id);
      }
    }
    existed += VIDU_TRY(txn.delete_key(name, keys[i])) ? 1 : 0;
  }
  return existed;
}

}  // namespace viduvurar::storage
