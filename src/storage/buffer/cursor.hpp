// Cursor: a position in one B+ tree (the leaf cell an ordered read stands
// on and the branches above it), so that the read moves to the next leaf
// without searching from the root again.
//
// The cursor owns no pages. Each operation is given a page source with two
// operations: `load(id)` makes the page present in the source's map (or
// fails), `get(id)` returns the page in the map or null. Read snapshots,
// the write transaction and the write-transaction scan source implement it.
#pragma once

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

class Cursor {
 public:
  TreePath path;  // one (branch, child index) entry per branch above the leaf
  PageId leaf = kNoPage;
  std::uint16_t index = 0;
  bool on_cell = false;

  // Stands on the first entry whose key is >= `key` (the empty key: the
  // first entry of the tree); off cell when there is none.
  template <PageSource S>
  static Result<Cursor, StorageError> seek(S& source, PageId root, ByteView key) {
    Cursor c;
    PageId current = root;
    for (;;) {
      const ConstPageSpan b = VIDU_TRY(c.enter(source, current));
      if (!VIDU_TRY(node_is_leaf(b, current))) {
        const std::size_t i = branch_search(b, key);
        c.path.push_back({current, i});
        current = branch_child_at(b, i);
        continue;
      }
      const std::size_t n = Page::cell_count(b);
      const LeafSearch at = leaf_search(b, key);
      c.leaf = current;
      c.index = static_cast<std::uint16_t>(at.index);
      c.on_cell = at.index < n;
      if (n != 0 && at.index == n) VIDU_TRY(c.next_leaf(source));
      return c;
    }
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
