// PagesAhead: pages of a snapshot loaded ahead of a scan's reads, in
// batches, so that their tags are checked together (lane passes or SHA-NI
// streams), not one at a time. It holds the overflow pages the values of
// the current leaf will read: the first pages of its next overflow cells,
// then the pages those name, level by level (breadth-first across the
// leaf's rows, so that the later pages of chains are batched as well).
//
// Invariants:
// - every page held passed the checks of the one-page load (authenticated,
//   decrypted, checksummed, structure-checked) and went through the buffer
//   pool as a one-page fetch would (a hit, or a load then an insert);
// - held pages are a prefetch: a source serves one only after its own
//   identity check, and a page that is not held (a failed load among them)
//   is read by the one-page path, which reports any error as before;
// - no page below the snapshot's high-water mark is skipped for being
//   held elsewhere: pages of the snapshot's page map (a read view's writer
//   pages) are never loaded ahead, the map serves them;
// - at most kMaxPages pages are held (a batch taken from the loader thread,
//   below, holds what its groups hold), and the set is emptied when a new
//   leaf's pages are loaded or the owner ends the leaf, so pages not
//   consumed do not outlive the leaf; except that a load which reaches its
//   leaf's end with too few chains for a lane pass (room left) takes the
//   first chains of the leaf the scan reads next (when the owner names it)
//   into the same batch, and that set then lasts until the next leaf ends
//   or loads its own (a leaf that is not the one named just finds nothing);
// - a load covers the chains of one overflow cell the first time, then
//   twice as many cells each time after, up to kLoadBatch: a scan that
//   stops after a few values (a LIMIT) reads hardly more than their pages,
//   and a long scan soon loads in full batches;
// - nothing is charged to a read budget and no token is read here: the
//   chain reader charges and polls per value as it consumes pages;
// - once loads cover full batches (a long scan), the scan's next batch (the
//   rest of the leaf, or the first chains of the next leaf when the owner
//   names it, which end_leaf() then keeps) is posted to a loader thread of
//   the owner's (`on_thread`; never for a read view of a writer, whose page
//   map may hold other pages under ids the file has) before the owner
//   loads or reads its own, and again each time the owner takes a posted
//   batch over (LoadAheadThread: what the loader has not loaded by then,
//   the owner loads). The posted batch's first pages are chosen on the
//   owner's thread (the leaf's cells, the map); the loader only loads them
//   and the pages they link to, into a set of its own that becomes the
//   held set when the owner asks for a cell it covers, so a page is still
//   only ever served by the owner, after its checks. Any other load,
//   clear(), end_leaf() and the destructor drop a posted batch first: no
//   load outlives the owner's leaf; the thread ends with the owner.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "storage/buffer/page_ref.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/txn/load_ahead_thread.hpp"

namespace viduvurar::storage {

class PagesAhead {
 public:
  // Chain pages held at most for one leaf: four batches.
  static constexpr std::size_t kMaxPages = 4 * kLoadBatch;

  PagesAhead() noexcept;
  PagesAhead(PagesAhead&&) noexcept;
  PagesAhead& operator=(PagesAhead&&) = delete;
  ~PagesAhead();

  // The held page `id`, or null.
  const SharedPage* find(PageId id) const noexcept {
    for (const auto& [held, page] : pages_) {
      if (held == id) return &page;
    }
    return nullptr;
  }
  bool empty() const noexcept { return pages_.empty(); }
  void clear() noexcept {
    drop_next();
    pages_.clear();
    carried_ = false;
  }
  // The owner is done with the current leaf: the held pages go, unless the
  // last load took chains of the next leaf, which keeps them for that leaf.
  // So does the loader's batch, unless it is of the next leaf.
  void end_leaf() noexcept {
    if (!posted_.next_leaf) drop_next();
    posted_.next_leaf = false;
    if (!carried_) pages_.clear();
    carried_ = false;
  }

  // Replaces the held pages with the overflow chains of `leaf`'s cells from
  // `from` on: the first pages of the next overflow cells (as many as this
  // load covers), then, level by level, the pages the loaded ones link to,
  // up to kMaxPages in all. Pages at or past `high_water_mark` or in
  // `mapped` are not loaded. `next_leaf`, when given, is the leaf the scan
  // reads after `leaf`: its first chains join a load that reaches `leaf`'s
  // end with too few for a lane pass. With `on_thread` (and
  // LoadAheadThread::available()) a load of a full batch, and a batch
  // taken over from the loader, post the batch after it (the rest of
  // `leaf`, else `next_leaf`'s first chains) to the loader.
  void load_leaf_chains(BufferPool& pool, PageId high_water_mark, const PageMap& mapped, ConstPageSpan leaf,
                        std::size_t from, const PageBuf* next_leaf = nullptr, bool on_thread = false);

  using Held = HeldPages;

 private:
  // What the loader's batch covers: cells [from, end) of the leaf at
  // `leaf` (page `leaf_id`; the address is compared, never read).
  struct Posted {
    const std::uint8_t* leaf = nullptr;
    PageId leaf_id = 0;
    std::size_t from = 0;
    std::size_t end = 0;
    bool next_leaf = false;  // of the leaf after the one being read
  };

  // Waits for the batch loading on the loader thread, if any, and drops it.
  void drop_next() noexcept;
  // Takes the loader's batch as the held set if it covers cell `from` of
  // `leaf`; the cell it ends at, or 0 if not taken (a batch that does not
  // cover `from` is dropped).
  std::size_t take_next(ConstPageSpan leaf, std::size_t from);
  // Posts the chains of `leaf`'s cells from `from` on, a full batch, to
  // the loader thread (started the first time); `next_leaf`: `leaf` is the
  // one read after the current leaf.
  void start_next(BufferPool& pool, PageId high_water_mark, const PageMap& mapped, ConstPageSpan leaf,
                  std::size_t from, bool next_leaf);

  Held pages_;
  std::size_t cells_ = 1;  // overflow cells the next load covers
  bool carried_ = false;   // the held pages include chains of the next leaf
  std::unique_ptr<LoadAheadThread> loader_;  // started by the first batch posted
  Posted posted_;
};

}  // namespace viduvurar::storage
