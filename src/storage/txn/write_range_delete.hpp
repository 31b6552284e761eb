// Removal of a key range (WriteTxn::delete_range): one walk over the leaves
// of the range that removes entries leaf by leaf instead of key by key.
//
// Per leaf the step classifies every live key first (Keep, Remove or Stop);
// only then is the leaf changed, once:
//   - every cell goes and the leaf is not the root: the leaf is unlinked
//     from its parent (btree::remove_child, which copies the parent once per
//     transaction and collapses a branch left without separators) and its id
//     goes to the freed list as it stands: a committed leaf is neither
//     copied nor written, so it is never sealed; its bytes stay in the file
//     for any reader until the commit's pending-free rules release it;
//   - some cells go (or the root leaf empties): the leaf is made writable
//     (copy-on-write, branches re-pointed up to the root) and the cells are
//     removed from it in one pass;
//   - nothing goes: the leaf is only read and never enters the page map.
// A tombstone counts as absent: it is never handed to the step and goes
// with its neighbours (removed while the walk is inside the range).
//
// Invariants kept: the entry count drops by the live entries removed (below
// zero is DatabaseCorrupted); the mutation count grows by the same number,
// as one delete_key per entry would; every cached position of the tree is
// dropped once something is removed; overflow chains of removed values are
// freed after their leaf changed.
//
// Moving on: the walk re-descends from the root to the separator right of
// the deepest branch entry taken (as the in-place rewrite does). Unlinking a
// child removes the child together with its separator, so that separator
// still leads to the leaf that followed the removed one.
//
// A failure of the walk poisons the transaction; a failure of the step does
// so only once something was removed (before that nothing was written).
#pragma once

#include <vector>

#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

template <class E, class Classify>
Result<std::uint64_t, E> WriteTxn::delete_range(std::string_view name, ByteView start, Classify&& classify) {
  VIDU_TRY(entry_check());
  VIDU_TRY(begin_tree_write(name));
  std::uint64_t removed = 0;
  std::vector<std::uint8_t> seek(start.begin(), start.end());
  std::vector<std::uint8_t> marks;
  std::vector<PageId> heads;
  bool first = true;
  bool inside = false;
  for (;;) {
    if (is_cancelled(cancel_)) return Err{E(poison_with(StorageError::interrupted()))};
    TreeState* state = find_table_state(name);
    VIDU_ASSERT(state != nullptr, "a table just opened has its tree state");
    auto located = rewrite_leaf_for(*state, seek);
    if (!located.ok()) return Err{E(poison_with(std::move(located).error()))};
    RewriteLeaf& at = *located;
    const ConstPageSpan leaf = at.body->span();
    const std::size_t n = Page::cell_count(leaf);
    std::size_t i = first ? leaf_search(leaf, seek).index : 0;
    first = false;
    marks.assign(n, 0);
    std::size_t marked = 0;
    bool stop = false;
    for (; i < n; ++i) {
      const LeafCell cell = leaf_cell_at(leaf, i);
      if (cell.value_type != ValueType::Tombstone) {
        auto r = classify(cell.key);
        if (!r.ok()) {
          if (removed > 0 && poison_ == kHealthy) poison_ = kPoisonFailed;
          return Err{E(std::move(r).error())};
        }
        if (*r == RangeCell::Stop) {
          stop = true;
          break;
        }
        inside = *r == RangeCell::Remove;
      }
      if (inside) {
        marks[i] = 1;
        ++marked;
      }
    }
    if (marked > 0) {
      heads.clear();
      auto done = remove_marked_cells(*state, at, marks, marked, heads);
      if (!done.ok()) return Err{E(poison_with(std::move(done).error()))};
      removed += *done;
      mutations_ += *done;
      for (PageId head : heads) {
        auto freed = free_overflow_chain(head);
        if (!freed.ok()) return Err{E(std::move(freed).error())};
      }
    }
    if (stop || !at.next) break;
    seek = std::move(*at.next);
  }
  if (is_cancelled(cancel_)) {
    if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
    return Err{E(StorageError::interrupted())};
  }
  return removed;
}

}  // namespace viduvurar::storage
