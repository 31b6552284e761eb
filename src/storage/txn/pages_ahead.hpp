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
// - at most kMaxPages pages are held, and the set is emptied when a new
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
//   chain reader charges and polls per value as it consumes pages.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "storage/buffer/page_ref.hpp"
#include "storage/buffer/pool.hpp"

namespace viduvurar::storage {

class PagesAhead {
 public:
  // Chain pages held at most for one leaf: four batches.
  static constexpr std::size_t kMaxPages = 4 * kLoadBatch;

  // The held page `id`, or null.
  const SharedPage* find(PageId id) const noexcept {
    for (const auto& [held, page] : pages_) {
      if (held == id) return &page;
    }
    return nullptr;
  }
  bool empty() const noexcept { return pages_.empty(); }
  void clear() noexcept {
    pages_.clear();
    carried_ = false;
  }
  // The owner is done with the current leaf: the held pages go, unless the
  // last load took chains of the next leaf, which keeps them for that leaf.
  void end_leaf() noexcept {
    if (!carried_) pages_.clear();
    carried_ = false;
  }

  // Replaces the held pages with the overflow chains of `leaf`'s cells from
  // `from` on: the first pages of the next overflow cells (as many as this
  // load covers), then, level by level, the pages the loaded ones link to,
  // up to kMaxPages in all. Pages at or past `high_water_mark` or in
  // `mapped` are not loaded. `next_leaf`, when given, is the leaf the scan
  // reads after `leaf`: its first chains join a load that reaches `leaf`'s
  // end with too few for a lane pass.
  void load_leaf_chains(BufferPool& pool, PageId high_water_mark, const PageMap& mapped, ConstPageSpan leaf,
                        std::size_t from, const PageBuf* next_leaf = nullptr);

 private:
  std::vector<std::pair<PageId, SharedPage>> pages_;
  std::size_t cells_ = 1;  // overflow cells the next load covers
  bool carried_ = false;   // the held pages include chains of the next leaf
};

}  // namespace viduvurar::storage
