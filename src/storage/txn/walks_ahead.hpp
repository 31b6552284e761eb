// WalksAhead: what a write transaction's forward walks loaded ahead of them
// (LeafRunAhead, leaf_run_ahead.hpp) and where each goes on, kept by the
// transaction between the walks' leaf steps, which are called one leaf at a
// time. Two walks keep state here:
//   - the cursor scans (WriteCursorSource, write_txn.cpp): the leaf the scan
//     steps to next, named between leaves (keep_path: the next child of the
//     branch at the end of the cursor's path), and the leaves loaded ahead;
//   - the key-range walks of the in-place rewrite and the range removal
//     (write_txn_rewrite.cpp): the leaves loaded ahead and the depth of the
//     tree's leaves.
//
// Invariants:
//   - the cursor state belongs to one page source at a time (`source`): a
//     source starts it afresh when made, so a scan never meets the leaves
//     another scan held (a scan run inside another's visitor takes it over,
//     and the outer scan starts a new run at its next leaf);
//   - the range-walk state belongs to one tree of the transaction at a time
//     (`tree`, compared by address, never followed): a walk of another tree
//     starts it afresh, and so does a savepoint rollback, which replaces the
//     transaction's trees (forget_trees);
//   - held leaves are committed pages of the commit the transaction began
//     from (LeafRunAhead's invariants), so they stay right for the whole
//     transaction, savepoint rollbacks included; at most kLoadBatch - 1 stay
//     held by each state after its walk, until the next walk or the end of
//     the transaction, which lets them all go.
#pragma once

#include <cstddef>

#include "storage/page_id.hpp"
#include "storage/txn/leaf_run_ahead.hpp"

namespace viduvurar::storage {

class WriteCursorSource;
struct TreeState;

struct WalksAhead {
  struct Cursor {
    const WriteCursorSource* source = nullptr;
    PageId next_leaf = kNoPage;  // the leaf the scan steps to next, if it goes forward
    PageId branch = kNoPage;     // its parent, and its index there
    std::size_t child = 0;
    LeafRunAhead leaves;
  };
  struct Range {
    const TreeState* tree = nullptr;
    std::size_t leaf_depth = ~std::size_t{0};  // the path length above the tree's leaves, once met
    LeafRunAhead leaves;
  };

  Cursor cursor;
  Range range;

  // The range-walk state for `tree`, started afresh when it held another's.
  Range& range_of(const TreeState& tree) {
    if (range.tree != &tree) {
      range = Range{};
      range.tree = &tree;
    }
    return range;
  }
  // The trees named by address are gone: the range walks start afresh.
  void forget_trees() { range = Range{}; }
  // Lets every held leaf go.
  void reset() {
    cursor = Cursor{};
    range = Range{};
  }
};

}  // namespace viduvurar::storage
