// LeafRunAhead: the committed leaves a forward walk of the write transaction
// loaded ahead of it, shared by the walks that step from leaf to leaf under
// a branch: the in-place rewrite and the range removal
// (write_txn_rewrite.cpp) and the transaction's cursor scans
// (WriteCursorSource).
//
// When the walk is about to load a committed leaf, that leaf loads in one
// batch with the siblings after it under the same branch (those not in the
// transaction's page map: a leaf this transaction changed is read from its
// copy, never loaded), and the others are held here, outside the page map
// as the walk holds its committed leaves, until the walk reaches them. A
// run is the leaf alone the first time, then twice as many leaves each
// time, up to kLoadBatch, while the walk goes on where the last run ended;
// a walk that starts elsewhere (a new statement's range) starts again from
// one leaf, so a short walk reads hardly more than it uses.
//
// Invariants:
//   - a held page is a committed page under an id outside the page map
//     when it was loaded, checked as WriteTxn::load_page checks it (bounds,
//     authentication, decryption, checksum, structure, identity); within
//     one transaction the committed pages under such ids do not change, so
//     a held page is what the one-page load would give;
//   - a held page is handed out once (the walk's copy-on-write may take its
//     body over), and asking for any page not held lets every held page go:
//     at most kLoadBatch - 1 stay held after a walk;
//   - loading ahead is a prefetch: a page that fails to load is not held,
//     and the walk's own one-page load reports why; where batches do not
//     pay (neither the lanes nor SHA-NI) nothing is held.
//
// The transaction keeps one instance per kind of walk (WalksAhead,
// walks_ahead.hpp): the key-range walks' for one tree at a time, the cursor
// scans' for one page source at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/buffer/page_ref.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

class TxnManager;

// What a write transaction reads committed pages under: the manager's pool
// and file, the transaction's page map (a page in it is never loaded), and
// the commit it began from.
struct CommittedReads {
  TxnManager& manager;
  const PageMap& pages;
  PageId high_water_mark;
  std::uint64_t txn_id;
};

// Committed pages of `ids` (at most kLoadBatch) in one batch where batches
// pay, else none: out[i] is the page WriteTxn::load_page gives for ids[i]
// (bounds and identity checked), or empty. The pool serves its hits under
// one hold; `fill_pool`: the pages loaded from the file enter it, as
// TxnManager::fetch_page enters them (else it is not filled, as with
// load_page).
void fetch_committed_pages(const CommittedReads& from, std::span<const PageId> ids, std::span<SharedPage> out,
                           bool fill_pool);

struct LeafRunAhead {
  std::size_t run = 1;        // leaves the next run loads, the asked one included
  PageId expected = kNoPage;  // the leaf after the last run, where the walk goes on
  std::vector<std::pair<PageId, SharedPage>> held;

  // The committed leaf `id`, child `child` of `branch`, that the walk is
  // about to load: held already, or loaded with the next run of its
  // siblings; null when it loads alone (it was not held and `branch` is
  // null, or batches do not pay, or the run is that leaf alone).
  // `fill_pool`: the pages loaded from the file enter the buffer pool, as
  // TxnManager::fetch_page enters them (else the pool serves only its hits,
  // as WriteTxn::load_page).
  SharedPage take(const CommittedReads& from, const PageBuf* branch, std::size_t child, PageId id, bool fill_pool);
};

}  // namespace viduvurar::storage
