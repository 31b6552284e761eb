// Cursor: a position in one B+ tree (the leaf cell an ordered read stands
// on and the branches above it), so that the read moves to the next leaf, or
// back to the previous one, without searching from the root again.
//
// Leaves link only forwards. A step back climbs the stored branch path to
// the nearest branch with a child left of the one taken, then descends
// through right-most children to that child's last leaf; leaves without
// cells are passed over either way. `path` therefore always holds, per
// branch above the leaf, the child slot the cursor stands under.
//
// The cursor owns no pages. Each operation is given a page source with two
// operations: `load(id)` makes the page present in the source's map (or
// fails), `get(id)` returns the page in the map or null. Read snapshots,
// the write transaction and the write-transaction scan source implement it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "storage/buffer/btree.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/error.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::storage {

template <class S>
concept PageSource = requires(S& s, PageId id) {
  { s.load(id) } -> std::same_as<Result<void, StorageError>>;
  { s.get(id) } -> std::same_as<const PageBuf*>;
};

// A source that reads only the pages already in a page map.
struct MapPageSource {
  const PageMap& pages;
  Result<void, StorageError> load(PageId id) const {
    if (!pages.contains(id)) return Err{StorageError::page_out_of_bounds(id)};
    return {};
  }
  const PageBuf* get(PageId id) const { return page_map_get(pages, id); }
};

// Whether a page met on a descent is a leaf (true) or a branch (false);
// InvalidPageType for any other page.
inline Result<bool, StorageError> node_is_leaf(ConstPageSpan body, PageId id) {
  const std::uint16_t type = Page::page_type(body);
  if (type == static_cast<std::uint16_t>(PageType::Leaf)) return true;
  if (type == static_cast<std::uint16_t>(PageType::Branch)) return false;
  return Err{StorageError::invalid_page_type(type, id)};
}

// Asks the memory system for the cell area of a leaf a walk is about to read
// cell by cell. Cells lie in the area in the order they were written, the
// pointer array in key order: after random inserts each cell read in key
// order is a cache miss of its own, unless the area is requested at once.
// A damaged area start (past the body) asks for nothing.
inline void prefetch_leaf_cells(ConstPageSpan body) noexcept {
  constexpr std::uintptr_t kLine = 64;
  const std::uint8_t* const end = body.data() + body.size();
  const std::size_t start = std::min<std::size_t>(Page::cell_area_start(body), body.size());
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(body.data() + start);
  for (std::uintptr_t at = first & ~(kLine - 1); at < reinterpret_cast<std::uintptr_t>(end); at += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// Brent's cycle detection over a chain of page ids, without a visited set.
class BrentGuard {
 public:
  explicit BrentGuard(PageId start) noexcept : remembered_(start) {}
  // False when stepping to `next` closes a cycle.
  bool step(PageId next) noexcept {
    if (next == remembered_) return false;
    if (++steps_ == power_) {
      remembered_ = next;
      power_ = power_ > (~std::uint64_t{0}) / 2 ? ~std::uint64_t{0} : power_ * 2;
      steps_ = 0;
    }
    return true;
  }

 private:
  PageId remembered_;
  std::uint64_t power_ = 1;
  std::uint64_t steps_ = 0;
};

// The leaf covering `key` below `root`, each page obtained by `get(id)`
// (a Result<const PageBuf*, StorageError>), with Brent's guard against a
// looping chain of branches; `bracket` is narrowed by every branch passed,
// for the leaf search to place its first probe.
template <class GetPage>
Result<const PageBuf*, StorageError> find_leaf_page(PageId root, ByteView key, GetPage&& get, KeyBracket& bracket) {
  PageId current = root;
  BrentGuard guard(root);
  for (;;) {
    const PageBuf* page = VIDU_TRY(get(current));
    const ConstPageSpan b = page->span();
    if (VIDU_TRY(node_is_leaf(b, current))) return page;
    const std::size_t child = branch_search(b, key);
    bracket.narrow(b, child);
    current = branch_child_at(b, child);
    if (!guard.step(current)) return Err{StorageError::database_corrupted()};
  }
}

// Pushes a branch's children for a walk that pops them in cell order last
// (cells in order, then the right child unless absent).
inline void push_children(std::vector<PageId>& stack, ConstPageSpan branch) {
  for (std::size_t i = 0; i < Page::cell_count(branch); ++i) stack.push_back(branch_child_at(branch, i));
  if (Page::link(branch) != kNoPage) stack.push_back(Page::link(branch));
}
// Pushes a branch's children so that the walk pops them in key order.
inline void push_children_key_order(std::vector<PageId>& stack, ConstPageSpan branch) {
  stack.push_back(Page::link(branch));
  for (std::size_t i = Page::cell_count(branch); i-- > 0;) stack.push_back(branch_child_at(branch, i));
}

// Where a backward walk starts: the last entry of the tree (unbounded), or
// the last entry whose key is <= `key` (inclusive) or < `key`.
struct BackwardStart {
  ByteView key;
  bool bounded = false;
  bool inclusive = false;
  static BackwardStart at_end() noexcept { return {}; }
  static BackwardStart at_most(ByteView k) noexcept { return {k, true, true}; }
  static BackwardStart below(ByteView k) noexcept { return {k, true, false}; }
};

class Cursor {
 public:
  TreePath path;  // one (branch, child index) entry per branch above the leaf
  PageId leaf = kNoPage;
  std::uint16_t index = 0;
  bool on_cell = false;

  // Stands on the first entry whose key is >= `key` (the empty key: the
  // first entry of the tree); off cell when there is none. `path_storage`,
  // the path of a cursor done with, is cleared and holds the new path, so a
  // reader seeking over and over allocates it once.
  template <PageSource S>
  static Result<Cursor, StorageError> seek(S& source, PageId root, ByteView key, TreePath path_storage = {}) {
    Cursor c;
    c.path = std::move(path_storage);
    c.path.clear();
    const ConstPageSpan b = VIDU_TRY(c.descend_to(source, root, key));
    const std::size_t n = Page::cell_count(b);
    const LeafSearch at = leaf_search(b, key);
    c.index = static_cast<std::uint16_t>(at.index);
    c.on_cell = at.index < n;
    if (n != 0 && at.index == n) VIDU_TRY(c.next_leaf(source));
    return c;
  }

  // Stands on the last entry of the tree; off cell when it has none.
  template <PageSource S>
  static Result<Cursor, StorageError> seek_last(S& source, PageId root) {
    Cursor c;
    if (!VIDU_TRY(c.descend_last(source, root))) VIDU_TRY(c.prev_leaf(source));
    return c;
  }

  // Stands on the last entry whose key is <= `key` (`inclusive`) or < `key`;
  // off cell when there is none. Every key below the one the descent would
  // insert `key` at lies in its leaf before that slot or in a leaf to the
  // left, so one descent and at most one step back find it.
  template <PageSource S>
  static Result<Cursor, StorageError> seek_for_prev(S& source, PageId root, ByteView key, bool inclusive) {
    Cursor c;
    const ConstPageSpan b = VIDU_TRY(c.descend_to(source, root, key));
    const LeafSearch at = leaf_search(b, key);
    // The number of cells at or below the bound.
    const std::size_t below = at.found && inclusive ? at.index + 1 : at.index;
    if (below == 0) {
      VIDU_TRY(c.prev_leaf(source));
      return c;
    }
    c.index = static_cast<std::uint16_t>(below - 1);
    c.on_cell = true;
    return c;
  }

  // seek_last or seek_for_prev, as `start` says.
  template <PageSource S>
  static Result<Cursor, StorageError> seek_back(S& source, PageId root, const BackwardStart& start) {
    if (!start.bounded) return seek_last(source, root);
    return seek_for_prev(source, root, start.key, start.inclusive);
  }

  // Moves to the last cell of the nearest leaf to the left that holds one:
  // false at the start of the tree (then off cell).
  template <PageSource S>
  Result<bool, StorageError> prev_leaf(S& source) {
    while (!path.empty()) {
      const PathEntry last = path.back();
      path.pop_back();
      if (last.child == 0) continue;  // that was the left-most child: climb
      const PageBuf* branch = source.get(last.page);
      if (branch == nullptr) return Err{StorageError::page_out_of_bounds(last.page)};
      const std::size_t n = Page::cell_count(branch->span());
      if (n == 0) continue;  // a branch without separators has one child
      // A slot past the cells is the right child.
      const std::uint64_t prev = std::min<std::uint64_t>(last.child, n) - 1;
      path.push_back({last.page, prev});
      if (VIDU_TRY(descend_last(source, branch_child_at(branch->span(), prev)))) return true;
      // A leaf without cells: go on left from it.
    }
    on_cell = false;
    return false;
  }

  // Moves to the previous entry; false at the start of the tree.
  template <PageSource S>
  Result<bool, StorageError> prev(S& source) {
    if (!on_cell) return false;
    if (index > 0) {
      --index;
      return true;
    }
    return prev_leaf(source);
  }

  // Moves to cell 0 of the next leaf: true when it holds a cell; false at
  // the end of the tree or at a leaf without cells (then off cell).
  template <PageSource S>
  Result<bool, StorageError> next_leaf(S& source) {
    while (!path.empty()) {
      const PathEntry last = path.back();
      path.pop_back();
      const PageBuf* branch = source.get(last.page);
      if (branch == nullptr) return Err{StorageError::page_out_of_bounds(last.page)};
      const std::size_t n = Page::cell_count(branch->span());
      if (last.child >= n) continue;  // that was the right-most child: climb
      const std::uint64_t next = last.child + 1;
      path.push_back({last.page, next});
      PageId current = branch_child_at(branch->span(), next);
      for (;;) {
        const ConstPageSpan b = VIDU_TRY(enter(source, current));
        if (!VIDU_TRY(node_is_leaf(b, current))) {
          path.push_back({current, 0});
          current = branch_child_at(b, 0);
          continue;
        }
        leaf = current;
        index = 0;
        on_cell = Page::cell_count(b) != 0;
        return on_cell;
      }
    }
    on_cell = false;
    return false;
  }

  // Moves to the next entry; false at the end of the tree.
  template <PageSource S>
  Result<bool, StorageError> next(S& source) {
    if (!on_cell) return false;
    VIDU_TRY(source.load(leaf));
    const PageBuf* page = source.get(leaf);
    if (page == nullptr) return Err{StorageError::page_out_of_bounds(leaf)};
    if (std::size_t{index} + 1 >= Page::cell_count(page->span())) return next_leaf(source);
    ++index;
    return true;
  }

 private:
  // Descends from `root` to the leaf whose key range holds `key`, recording
  // the branches passed; stands in that leaf (off cell) and returns its body.
  template <PageSource S>
  Result<ConstPageSpan, StorageError> descend_to(S& source, PageId root, ByteView key) {
    PageId current = root;
    for (;;) {
      const ConstPageSpan b = VIDU_TRY(enter(source, current));
      if (VIDU_TRY(node_is_leaf(b, current))) {
        leaf = current;
        return b;
      }
      const std::size_t i = branch_search(b, key);
      path.push_back({current, i});
      current = branch_child_at(b, i);
    }
  }

  // Descends from `current` through right-most children to a leaf and stands
  // on its last cell: true, or false (off cell) when the leaf has none.
  template <PageSource S>
  Result<bool, StorageError> descend_last(S& source, PageId current) {
    for (;;) {
      const ConstPageSpan b = VIDU_TRY(enter(source, current));
      if (!VIDU_TRY(node_is_leaf(b, current))) {
        const std::size_t n = Page::cell_count(b);
        path.push_back({current, n});
        current = branch_child_at(b, n);
        continue;
      }
      const std::size_t n = Page::cell_count(b);
      leaf = current;
      on_cell = n != 0;
      if (n == 0) {
        index = 0;
        return false;
      }
      index = static_cast<std::uint16_t>(n - 1);
      on_cell = true;
      return true;
    }
  }

  // Loads the next page of a descent, refusing one already on the path.
  template <PageSource S>
  Result<ConstPageSpan, StorageError> enter(S& source, PageId id) const {
    if (on_path(id)) return Err{StorageError::database_corrupted()};
    VIDU_TRY(source.load(id));
    const PageBuf* page = source.get(id);
    if (page == nullptr) return Err{StorageError::page_out_of_bounds(id)};
    return page->span();
  }
  bool on_path(PageId id) const noexcept {
    for (const PathEntry& e : path) {
      if (e.page == id) return true;
    }
    return false;
  }
};

// What a visitor answers for each entry of a scan.
enum class ScanStep : std::uint8_t { Continue, Stop };

}  // namespace viduvurar::storage
