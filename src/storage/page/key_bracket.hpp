// KeyBracket: the keys a descent has learnt bound the page it reached. A
// branch's child i holds keys at or above separator i - 1 and below
// separator i, so each branch passed narrows the bracket to the separators
// around the child taken; at the tree's two ends one side stays open.
// Invariant: in a tree that keeps its order, every key of the page reached
// lies in [low, high) of the sides that are set. The views point into the
// branch pages of the descent and live as long as those pages are held.
// A damaged tree can break the invariant: users take the bracket for a
// guess only, never for an answer.
#pragma once

#include <cstddef>

#include "storage/page/branch_node.hpp"

namespace viduvurar::storage {

struct KeyBracket {
  ByteView low;
  ByteView high;
  bool has_low = false;
  bool has_high = false;

  bool closed() const noexcept { return has_low && has_high; }

  // Narrows to child `child` (0..=n) of `branch`, as branch_search chose it.
  void narrow(ConstPageSpan branch, std::size_t child) noexcept {
    if (child > 0) {
      low = branch_cell_at(branch, child - 1).key;
      has_low = true;
    }
    if (child < Page::cell_count(branch)) {
      high = branch_cell_at(branch, child).key;
      has_high = true;
    }
  }
};

}  // namespace viduvurar::storage
