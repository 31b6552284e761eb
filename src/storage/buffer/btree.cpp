/*
 * Implements the write side of a copy-on-write B+tree over pages held in a map. A write finds its
 * leaf with path_to_leaf, copies it through cow_page_for_write, changes the copy and carries the
 * new child id up the recorded path to a new root in TreeState. When a cell does not fit,
 * split_leaf divides the leaf and propagate_split passes the separator upwards, splitting branches
 * and growing the tree as needed; remove_child shrinks it when a leaf empties. The append and last
 * paths remembered in TreeState hold page ids, so operations must update or clear them as pages
 * move.
 */
#include "storage/buffer/btree.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

bool is_type(ConstPageSpan body, PageType type) noexcept {
  return Page::page_type(body) == static_cast<std::uint16_t>(type);
}

// A tombstone is a stored cell whose key counts as absent, so entry_count leaves it out.
bool is_live(ValueType type) noexcept { return type != ValueType::Tombstone; }

// Applies the change of the live-entry count of one write: +1 for a live
// cell taking an absent key's place, -1 for a tombstone replacing a live one.
Result<void, StorageError> adjust_count(TreeState& s, bool was_live, bool now_live) {
  if (now_live && !was_live) {
    // A count that would leave its range contradicts the tree, so it is reported as corruption
    // instead of wrapping.
    if (s.entry_count == kMaxCount) return Err{StorageError::database_corrupted()};
    ++s.entry_count;
  } else if (was_live && !now_live) {
    if (s.entry_count == 0) return Err{StorageError::database_corrupted()};
    --s.entry_count;
  }
  return {};
}

// Whether every entry of the path takes the right-most child of its branch.
bool path_is_rightmost(TreePages& tp, const TreePath& path) {
  for (const PathEntry& e : path) {
    // Slot cell_count is the child behind the last key, kept in the page's link field. An empty
    // path, where the root is the leaf, counts as rightmost.
    if (e.child != Page::cell_count(tp.at(e.page).span())) return false;
  }
  return true;
}

// Child-id propagation after a write that fitted into leaf `leaf` (its id
// after copy-on-write; `old_leaf` before).
Result<void, StorageError> propagate_leaf_write(TreeState& s, TreePages& tp, TreePath path, PageId old_leaf,
                                                PageId leaf) {
  // Pairs of old and new page ids, needed to keep hints for other paths usable.
  std::vector<std::pair<PageId, PageId>> relocations;
  if (old_leaf != leaf) relocations.emplace_back(old_leaf, leaf);
  PageId child = leaf;
  bool all_right = true;
  for (std::size_t k = path.size(); k-- > 0;) {
    // Each level may be copied in turn, and its new id becomes the child to store one level
    // further up. What remains after the top level is the root.
    const auto [id, right] = VIDU_TRY(set_branch_child(tp, path[k].page, path[k].child, child));
    if (id != path[k].page) {
      relocations.emplace_back(path[k].page, id);
      path[k].page = id;
    }
    all_right = all_right && right;
    child = id;
  }
  s.root = child;
  // When every branch took its last child, this leaf holds the tree's largest keys and becomes the
  // append hint. Otherwise the existing hints stay, with the ids of copied pages replaced.
  if (all_right) {
    s.append_path = std::move(path);
    s.append_leaf = leaf;
    s.last_path.reset();
  } else if (!relocations.empty()) {
    remap_page_refs(s, relocations);
  }
  return {};
}

// Fills a branch body with the given (child, key) cells in order. A key read
// from a stored page may be longer than the write limit (the page checks do
// not bound it); it is carried like any other, since the split point was
// chosen so that every cell fits.
template <class Entries>
void rebuild_branch(PageSpan body, const Entries& entries, std::size_t from, std::size_t to) {
  std::array<std::uint8_t, kPageBodySize> cell;
  // The reset discards the old cells, so the entries' keys must not point into `body`;
  // propagate_split passes views into a copy of the page.
  rebuild_cells_reset(body);
  for (std::size_t j = from; j < to; ++j) {
    const ByteView key = entries[j].key;
    VIDU_ASSERT(kBranchCellHeaderSize + key.size() <= cell.size(), "a branch cell fits a page");
    // A branch cell holds the child id in bytes 0 to 3, the key length in bytes 4 and 5, and then
    // the key.
    store_le32(cell.data(), entries[j].child);
    store_le16(cell.data() + 4, static_cast<std::uint16_t>(key.size()));
    if (!key.empty()) std::memcpy(cell.data() + kBranchCellHeaderSize, key.data(), key.size());
    rebuild_cells_append(body, ByteView(cell.data(), kBranchCellHeaderSize + key.size()));
  }
}

// The split point by the rule of both splits: the middle when both halves
// fit, else the first fitting point from the middle up, else the last one
// below it, else `lowest`.
template <class Fits>
std::size_t choose_split(std::size_t middle, std::size_t lowest, std::size_t highest, const Fits& fits) {
  // With middle 2, lowest 1 and highest 4, the points are tried in the order 2, 3, 4, 1.
  if (middle >= lowest && middle <= highest && fits(middle)) return middle;
  for (std::size_t d = std::max(middle, lowest); d <= highest; ++d) {
    if (fits(d)) return d;
  }
  // The decrement happens before use, so this starts just below the middle and ends at `lowest`
  // without wrapping under zero.
  for (std::size_t d = std::min(middle, highest + 1); d-- > lowest;) {
    if (fits(d)) return d;
  }
  return lowest;
}

}  // namespace

PageBuf& TreePages::at(PageId id) {
  SharedPage* p = pages.find(id);
  VIDU_ASSERT(p != nullptr && *p, "a page of the tree operation is in the page map");
  return **p;
}

SharedPage& TreePages::shared(PageId id) {
  SharedPage* p = pages.find(id);
  VIDU_ASSERT(p != nullptr && *p, "a page of the tree operation is in the page map");
  return *p;
}

void remap_page_refs(TreeState& state, const std::vector<std::pair<PageId, PageId>>& relocations) {
  auto remap = [&](PageId& id) {
    for (const auto& [from, to] : relocations) {
      if (from == id) {
        // Stops at the first match, so that an id is mapped once: with the pairs 5 to 9 and 9 to
        // 12, page 5 becomes 9, not 12.
        id = to;
        return;
      }
    }
  };
  for (std::optional<TreePath>* path : {&state.append_path, &state.last_path}) {
    if (!path->has_value()) continue;
    for (PathEntry& e : **path) remap(e.page);
  }
  // A cached leaf that was copied must be followed to its copy: a delete
  // through a stale leaf would re-link the old body and lose the write.
  remap(state.append_leaf);
  remap(state.last_leaf);
}

void branch_write_child(PageSpan branch, std::size_t i, PageId child) {
  const std::size_t n = Page::cell_count(branch);
  // Slot n has no cell pointer, so only lower slots are checked. The offset comes from the stored
  // page, and one too near the end would put the four-byte child id outside it.
  if (i < n) {
    VIDU_ASSERT(i < kMaxCellPointers, "branch cell pointer lies inside the page");
    const std::size_t offset = Page::cell_offset(branch, i);
    VIDU_ASSERT(offset <= kPageBodySize - 4, "branch cell leaves room for its child field");
  }
  branch_set_child_at(branch, i, child);
}

Result<PageId, StorageError> cow_page_for_write(TreePages& tp, PageId id) {
  // Holding its own reference keeps the old page alive while the map changes below.
  SharedPage old = tp.shared(id);
  // A page stamped with the current version was made by this write transaction and may be changed
  // in place, which also leaves its id and its parents' links as they are.
  if (Page::txn_id(old->span()) == tp.page_version) return id;
  // The id is obtained before anything changes, so running out of ids leaves map and free list
  // bookkeeping for this page as they were.
  const PageId fresh = VIDU_TRY(tp.alloc.allocate());
  SharedPage copy = clone_page(*old);
  Page::set_page_id(copy->span(), fresh);
  Page::set_txn_id(copy->span(), tp.page_version);
  tp.pages.insert_or_assign(fresh, std::move(copy));
  // The old id is queued for the commit to recycle, while the old page itself stays in the map.
  tp.alloc.free_page(id);
  return fresh;
}

Result<std::pair<PageId, bool>, StorageError> set_branch_child(TreePages& tp, PageId branch,
                                                               std::uint64_t slot, PageId child) {
  {
    const ConstPageSpan b = tp.at(branch).span();
    const std::size_t n = Page::cell_count(b);
    VIDU_ASSERT(slot <= n, "a path's child index lies within its branch");
    // Nothing to write: the branch is already this version's copy and points at the child. The
    // block ends the span's life before the copy below can replace the page.
    if (Page::txn_id(b) == tp.page_version && branch_child_at(b, slot) == child) {
      return std::pair{branch, slot == n};
    }
  }
  const PageId id = VIDU_TRY(cow_page_for_write(tp, branch));
  PageSpan body = tp.mut(id);
  const std::size_t n = Page::cell_count(body);
  branch_write_child(body, slot, child);
  return std::pair{id, slot == n};
}

Result<PageId, StorageError> new_tree_page(TreePages& tp, PageType type) {
  const PageId id = VIDU_TRY(tp.alloc.allocate());
  SharedPage page = new_page();
  // Staged: the commit stores the checksum of every page it writes.
  Page::init_staged_into(page->span(), id, type, tp.page_version);
  tp.pages.insert_or_assign(id, std::move(page));
  return id;
}

Result<LeafLocation, StorageError> path_to_leaf(const PageMap& pages, PageId root, std::uint16_t depth,
                                                ByteView key) {
  LeafLocation loc;
  // One entry per branch level: nothing to reserve when the root is the leaf.
  loc.path.reserve(depth > 1 ? depth - 1u : 0u);
  PageId current = root;
  for (;;) {
    const PageBuf* page = page_map_get(pages, current);
    if (page == nullptr) return Err{StorageError::page_out_of_bounds(current)};
    const ConstPageSpan b = page->span();
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      loc.leaf = current;
      return loc;
    }
    if (type != static_cast<std::uint16_t>(PageType::Branch)) {
      return Err{StorageError::invalid_page_type(type, current)};
    }
    // Cheap next to the search: a looping chain must not descend forever.
    for (const PathEntry& e : loc.path) {
      if (e.page == current) return Err{StorageError::database_corrupted()};
    }
    const std::size_t i = branch_search(b, key);
    // The slot is kept with the page because writes later use it to replace this child or to
    // insert a separator beside it.
    loc.path.push_back({current, i});
    current = branch_child_at(b, i);
  }
}

void leaf_delete_at(PageSpan leaf, std::size_t i) {
  VIDU_ASSERT(i < Page::cell_count(leaf), "delete_at: index out of bounds");
  delete_cell_at(leaf, i);
}

namespace btree {

// Adds a key beyond the last one of the remembered rightmost leaf without descending from the
// root. False means that nothing was written and the caller has to take the ordinary route; a hint
// that no longer names a leaf in the map is dropped on the way.
Result<bool, StorageError> try_append(TreeState& s, TreePages& tp, ByteView key, ValueType type,
                                      ByteView value) {
  if (!s.append_path) return false;
  const PageBuf* cached = tp.pages.empty() ? nullptr : page_map_get(tp.pages, s.append_leaf);
  if (cached == nullptr || !is_type(cached->span(), PageType::Leaf)) {
    s.append_path.reset();
    return false;
  }
  const std::size_t n = Page::cell_count(cached->span());
  // An equal key needs a replacement and a smaller one a search, so both are declined. The hint
  // stays, since it still names the rightmost leaf.
  if (n == 0 || compare_keys(key, leaf_cell_at(cached->span(), n - 1).key) <= 0) return false;
  // Tested before the first page is touched, so a full count fails with the tree unchanged.
  if (is_live(type) && s.entry_count == kMaxCount) return Err{StorageError::database_corrupted()};

  // The hint is taken out before the first step that can fail, so an error part way leaves no hint
  // to half-updated pages.
  TreePath path = std::move(*s.append_path);
  s.append_path.reset();
  const PageId old_leaf = s.append_leaf;
  const PageId leaf = VIDU_TRY(cow_page_for_write(tp, old_leaf));
  if (insert_append_direct(tp.mut(leaf), key, type, value)) {
    // A leaf that kept its id is already linked from its parents, and the root stays as it is.
    if (leaf != old_leaf) s.root = VIDU_TRY(propagate_child(tp, path, leaf));
    s.last_path.reset();
    s.append_path = std::move(path);
    s.append_leaf = leaf;
    VIDU_TRY(adjust_count(s, false, is_live(type)));
    return true;
  }
  SplitResult split = VIDU_TRY(split_leaf(tp, leaf, key, type, value, true));
  s.root = VIDU_TRY(propagate_split(tp, path, leaf, std::move(split.separator), split.right, s.depth, true));
  s.last_path.reset();
  // propagate_split has turned the path towards the new right leaf, so the next append starts
  // there.
  s.append_path = std::move(path);
  s.append_leaf = split.right;
  VIDU_TRY(adjust_count(s, false, is_live(type)));
  return true;
}

// The tail of a write into a copied leaf: with the cell written (`fits`) the
// copy is propagated up the path; otherwise the leaf splits around the new
// cell, as an append split when the key went past the last cell
// (`past_end`) of the rightmost leaf, which then becomes the append hint.
static Result<void, StorageError> finish_leaf_write(TreeState& s, TreePages& tp, TreePath path,
                                                    PageId old_leaf, PageId leaf, bool fits, bool past_end,
                                                    ByteView key, ValueType type, ByteView value) {
  if (fits) return propagate_leaf_write(s, tp, std::move(path), old_leaf, leaf);
  s.clear_paths();
  // Decided before the split, while the path still describes the tree. Only an append split leaves
  // the path fit for reuse as a hint.
  const bool append = past_end && path_is_rightmost(tp, path);
  SplitResult split = VIDU_TRY(split_leaf(tp, leaf, key, type, value, append));
  s.root = VIDU_TRY(propagate_split(tp, path, leaf, std::move(split.separator), split.right, s.depth, append));
  if (append) {
    s.append_path = std::move(path);
    s.append_leaf = split.right;
  }
  return {};
}

// Writes one cell into the leaf found for `key`, replacing the key's cell or inserting a new one.
// `path` must be the descent that led to `leaf`, since the copy's id and a split's separator
// travel up along it. The outcome tells whether the key was absent before and which overflow chain
// its old value used.
Result<PutOutcome, StorageError> put_at_leaf(TreeState& s, TreePages& tp, ByteView key, ValueType type,
                                             ByteView value, TreePath path, PageId leaf,
                                             std::optional<LookupHint> hint) {
  const ConstPageSpan lb = tp.at(leaf).span();
  const std::size_t n = Page::cell_count(lb);
  bool replace = false;
  std::size_t index = 0;
  // The hint may be out of date, so leaf, index and key are all compared before it replaces the
  // search.
  if (hint && hint->leaf == leaf && hint->index < n &&
      compare_keys(leaf_cell_at(lb, hint->index).key, key) == 0) {
    replace = true;
    index = hint->index;
  } else {
    const LeafSearch found = leaf_search(lb, key);
    replace = found.found;
    index = found.index;
  }
  PutOutcome out;
  out.inserted = !replace;
  if (replace) {
    const LeafCell old = leaf_cell_at(lb, index);
    if (old.value_type == ValueType::Overflow) {
      VIDU_ASSERT(old.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
      // Read now, because the write below overwrites the reference and the caller could no longer
      // learn the chain's head.
      out.old_overflow = true;
      out.old_head = load_le32(old.value.data());
    }
    // Replacing a tombstone brings the key back, so it is reported as an insert although the cell
    // count stays the same.
    out.inserted = !is_live(old.value_type);
  }
  if (out.inserted && is_live(type) && s.entry_count == kMaxCount)
    return Err{StorageError::database_corrupted()};

  const PageId old_leaf = leaf;
  // From here on the work goes through `body`; `lb` still shows the page as it was before the
  // copy.
  leaf = VIDU_TRY(cow_page_for_write(tp, leaf));
  PageSpan body = tp.mut(leaf);
  const bool fits = replace ? leaf_replace_at(body, index, key, type, value)
                            : leaf_insert_ordered(body, index, key, type, value);
  VIDU_TRY(finish_leaf_write(s, tp, std::move(path), old_leaf, leaf, fits, !replace && index == n, key, type,
                             value));
  // A live value over a live one changes nothing, over a tombstone or an absent key it adds one,
  // and a tombstone over a live value takes one away.
  VIDU_TRY(adjust_count(s, !out.inserted, is_live(type)));
  return out;
}

// Inserts only when the key is absent or a tombstone; otherwise it returns the stored value and
// leaves the tree and its hints alone. An overflow value comes back as its raw reference, not as
// the data in the chain. An empty result means the insert took place.
Result<std::optional<ExistingValue>, StorageError> insert_or_get(TreeState& s, TreePages& tp, ByteView key,
                                                                 ValueType type, ByteView value,
                                                                 TreePath path, PageId leaf) {
  const ConstPageSpan lb = tp.at(leaf).span();
  const std::size_t n = Page::cell_count(lb);
  const LeafSearch found = leaf_search(lb, key);
  if (found.found) {
    const LeafCell cell = leaf_cell_at(lb, found.index);
    if (cell.value_type != ValueType::Tombstone) {
      // The value is copied out because the cell is a view into the page.
      return std::optional<ExistingValue>(
          ExistingValue{cell.value_type, std::vector<std::uint8_t>(cell.value.begin(), cell.value.end())});
    }
  }
  if (is_live(type) && s.entry_count == kMaxCount) return Err{StorageError::database_corrupted()};
  const PageId old_leaf = leaf;
  leaf = VIDU_TRY(cow_page_for_write(tp, leaf));
  PageSpan body = tp.mut(leaf);
  // A tombstone already occupies the key's slot and has to be replaced; inserting beside it would
  // store the key twice.
  const bool fits = found.found ? leaf_upsert(body, key, type, value)
                                : leaf_insert_ordered(body, found.index, key, type, value);
  VIDU_TRY(finish_leaf_write(s, tp, std::move(path), old_leaf, leaf, fits, !found.found && found.index == n,
                             key, type, value));
  VIDU_TRY(adjust_count(s, false, is_live(type)));
  return std::optional<ExistingValue>();
}

Result<bool, StorageError> insert(TreeState& s, TreePages& tp, ByteView key, ValueType type, ByteView value,
                                  TreePath path, PageId leaf) {
  const std::optional<ExistingValue> existing =
      VIDU_TRY(insert_or_get(s, tp, key, type, value, std::move(path), leaf));
  return !existing.has_value();
}

// Replaces the values of existing keys in one forward pass. The batch must be in strictly
// ascending key order, because `pos` moves only forward within a leaf. Indexes of absent or
// deleted keys go to `missing`, and the chain heads of replaced overflow values to `old_heads`. An
// interruption between entries keeps the replacements made so far in the tree state, so undoing
// them is up to the caller.
Result<std::uint64_t, StorageError> update_sorted_batch(TreeState& s, TreePages& tp,
                                                        std::span<const BatchEntry> batch,
                                                        std::vector<PageId>& old_heads,
                                                        std::vector<std::size_t>& missing,
                                                        const CancelTokenRef& cancel) {
  if (batch.empty()) return std::uint64_t{0};
  s.clear_paths();
  std::uint64_t replaced = 0;
  TreePath path;
  PageId leaf = kNoPage;
  std::size_t pos = 0;
  bool descend = true;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    const BatchEntry& e = batch[k];
    if (!descend) {
      const ConstPageSpan lb = tp.at(leaf).span();
      const std::size_t n = Page::cell_count(lb);
      // A key up to the leaf's last one must lie in this leaf, given the ascending order. A larger
      // one may belong to a later leaf and needs a new descent.
      if (n == 0 || compare_keys(e.key, leaf_cell_at(lb, n - 1).key) > 0) descend = true;
    }
    if (descend) {
      LeafLocation loc = VIDU_TRY(path_to_leaf(tp.pages, s.root, s.depth, e.key));
      path = std::move(loc.path);
      // The leaf is copied and linked once per descent, so the replacements that follow in it need
      // no further work on the branches.
      leaf = VIDU_TRY(cow_page_for_write(tp, loc.leaf));
      if (leaf != loc.leaf) s.root = VIDU_TRY(propagate_child(tp, path, leaf));
      pos = 0;
      descend = false;
    }
    const ConstPageSpan lb = tp.at(leaf).span();
    const std::size_t n = Page::cell_count(lb);
    while (pos < n && compare_keys(leaf_cell_at(lb, pos).key, e.key) < 0) ++pos;
    if (pos == n) {
      missing.push_back(k);
      continue;
    }
    const LeafCell cell = leaf_cell_at(lb, pos);
    // `pos` stays put on a miss, since the cell found may match the next batch key.
    if (compare_keys(cell.key, e.key) != 0 || cell.value_type == ValueType::Tombstone) {
      missing.push_back(k);
      continue;
    }
    if (cell.value_type == ValueType::Overflow) {
      VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
      old_heads.push_back(load_le32(cell.value.data()));
    }
    if (leaf_replace_at(tp.mut(leaf), pos, e.key, e.type, e.value)) {
      ++pos;
    } else {
      SplitResult split = VIDU_TRY(split_leaf(tp, leaf, e.key, e.type, e.value, false));
      s.root =
          VIDU_TRY(propagate_split(tp, path, leaf, std::move(split.separator), split.right, s.depth, false));
      // After the split this leaf covers only part of its former range and `path` no longer fits,
      // so the next key descends from the new root.
      descend = true;
    }
    VIDU_TRY(adjust_count(s, true, is_live(e.type)));
    ++replaced;
  }
  return replaced;
}

// Divides a full leaf around a cell that did not fit and returns the separator with the new right
// page. The left half keeps the id of `leaf`, which must already be a writable copy. The separator
// equals the first key of the right page. Linking the new page into the parents is left to
// propagate_split.
Result<SplitResult, StorageError> split_leaf(TreePages& tp, PageId leaf, ByteView key, ValueType type,
                                             ByteView value, bool append) {
  // An append leaves the old leaf full and puts just the new cell on the right page, so ascending
  // inserts fill pages instead of leaving them half empty.
  if (append && key.size() + value.size() + kLeafCellOverhead + kCellPointerSize <= kEmptyPageFreeSpace) {
    const PageId right = VIDU_TRY(new_tree_page(tp, PageType::Leaf));
    VIDU_ASSERT(insert_append_direct(tp.mut(right), key, type, value),
                "insert_append_direct: the first cell of a new page fits");
    return SplitResult{std::vector<std::uint8_t>(key.begin(), key.end()), right};
  }

  // One consistent snapshot of the leaf; both halves are rebuilt from it.
  const PageBody copy = tp.at(leaf).body;
  const ConstPageSpan cb(copy);
  const std::size_t n = Page::cell_count(cb);
  const std::vector<std::uint8_t> new_cell = leaf_cell_new(key, type, value);
  struct Entry {
    const std::uint8_t* data;
    std::size_t size;
  };
  std::vector<Entry> entries;
  entries.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = Page::cell_offset(cb, i);
    entries.push_back({cb.data() + offset, cell_size_at(cb, offset)});
  }
  const LeafSearch at = leaf_search(cb, key);
  const Entry fresh{new_cell.data(), new_cell.size()};
  if (at.found) {
    // A key already in the leaf gives up its old cell, so the entry list does not grow in that
    // case.
    entries[at.index] = fresh;
  } else {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at.index), fresh);
  }
  const std::size_t w = entries.size();
  // sums[d] is the size of the first d cells. Cells of 100, 200 and 300 bytes give 0, 100, 300,
  // 600, so a split at 1 puts 100 bytes on the left and 500 on the right, plus one pointer per
  // cell.
  std::vector<std::size_t> sums(w + 1, 0);
  for (std::size_t i = 0; i < w; ++i) sums[i + 1] = sums[i] + entries[i].size;
  auto fits = [&](std::size_t d) {
    return sums[d] + kCellPointerSize * d <= kEmptyPageFreeSpace &&
           sums[w] - sums[d] + kCellPointerSize * (w - d) <= kEmptyPageFreeSpace;
  };
  VIDU_ASSERT(w >= 2, "a split point lies inside the entry list");
  const std::size_t d = choose_split(w / 2, 1, w - 1, fits);

  // The right page is allocated before the left is rewritten, so a failed allocation leaves the
  // leaf's cells intact.
  const PageId right = VIDU_TRY(new_tree_page(tp, PageType::Leaf));
  {
    PageSpan left_body = tp.mut(leaf);
    rebuild_cells_reset(left_body);
    for (std::size_t i = 0; i < d; ++i)
      rebuild_cells_append(left_body, ByteView(entries[i].data, entries[i].size));
  }
  {
    PageSpan right_body = tp.mut(right);
    for (std::size_t i = d; i < w; ++i)
      rebuild_cells_append(right_body, ByteView(entries[i].data, entries[i].size));
  }
  const std::uint8_t* sep = entries[d].data;
  // A leaf cell begins with its key length, and the key follows the cell header. The bytes are
  // copied because the entries point into locals of this function.
  const std::size_t sep_len = load_le16(sep);
  return SplitResult{
      std::vector<std::uint8_t>(sep + kLeafCellHeaderSize, sep + kLeafCellHeaderSize + sep_len), right};
}

// Carries a split up the path: `left` and `right` replace the former child, with `separator`
// between them. While `pending` is set, the separator still needs a place; afterwards the levels
// above only receive the new child id. Returns the root id and raises `depth` if the split passes
// the top. The path is left usable only for an append, where it leads to the rightmost leaf.
Result<PageId, StorageError> propagate_split(TreePages& tp, TreePath& path, PageId left,
                                             std::vector<std::uint8_t> separator, PageId right,
                                             std::uint16_t& depth, bool append) {
  bool pending = true;
  PageId child = kNoPage;
  for (std::size_t k = path.size(); k-- > 0;) {
    const PageId b = VIDU_TRY(cow_page_for_write(tp, path[k].page));
    const std::size_t i = path[k].child;
    if (!pending) {
      branch_write_child(tp.mut(b), i, child);
      path[k] = {b, i};
      child = b;
      continue;
    }
    if (insert_separator(tp.mut(b), i, left, separator, right)) {
      pending = false;
      // The left page keeps slot i and the right one takes slot i + 1, which is where the path
      // should now lead.
      path[k] = {b, i + 1};
      child = b;
      continue;
    }

    // Split the branch: its cells with the new separator, then promote one.
    const PageBody copy = tp.at(b).body;
    const ConstPageSpan cb(copy);
    const std::size_t n = Page::cell_count(cb);
    struct Entry {
      PageId child;
      ByteView key;
    };
    std::vector<Entry> entries;
    entries.reserve(n + 1);
    for (std::size_t j = 0; j < n; ++j) {
      const BranchCell cell = branch_cell_at(cb, j);
      entries.push_back({cell.child, cell.key});
    }
    PageId right_most = Page::link(cb);
    const ByteView sep_view(separator);
    if (i < n) {
      // The old key of slot i now bounds the right page. With cells (A, k1), (B, k2), splitting B
      // into L and R at s gives (A, k1), (L, s), (R, k2), and the link is unchanged.
      const ByteView displaced = entries[i].key;
      entries[i] = {left, sep_view};
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, Entry{right, displaced});
    } else {
      entries.push_back({left, sep_view});
      right_most = right;
    }
    const std::size_t count = entries.size();
    // A valid branch of one cell always has room for one more separator;
    // only an oversized stored key leaves two entries, which no split can
    // turn into two branches that each keep a separator.
    if (count < 3) return Err{StorageError::database_corrupted()};
    std::vector<std::size_t> sums(count + 1, 0);
    for (std::size_t j = 0; j < count; ++j)
      sums[j + 1] = sums[j] + entries[j].key.size() + kBranchCellHeaderSize;
    auto fits = [&](std::size_t m) {
      return sums[m] + kCellPointerSize * m <= kEmptyPageFreeSpace &&
             sums[count] - sums[m + 1] + kCellPointerSize * (count - m - 1) <= kEmptyPageFreeSpace;
    };
    // Entry m moves up and stays in neither half, so m runs from 1 to count - 2 to leave each side
    // a separator. With 5 entries and m = 2, entries 0 and 1 stay left, and 3 and 4 go right.
    const std::size_t m = choose_split(count / 2, 1, count - 2, fits);

    const PageId new_branch = VIDU_TRY(new_tree_page(tp, PageType::Branch));
    {
      PageSpan body = tp.mut(b);
      rebuild_branch(body, entries, 0, m);
      // The promoted entry's child holds the keys just below its separator, so it becomes the last
      // child of the left branch.
      Page::set_link(body, entries[m].child);
    }
    {
      PageSpan body = tp.mut(new_branch);
      rebuild_branch(body, entries, m + 1, count);
      Page::set_link(body, right_most);
    }
    // Copied first because entries[m].key may be a view of `separator` itself, which the next line
    // overwrites.
    std::vector<std::uint8_t> promoted(entries[m].key.begin(), entries[m].key.end());
    separator = std::move(promoted);
    left = b;
    right = new_branch;
    // Names the last child of the new branch, which is where an append continues.
    path[k] = {new_branch, Page::cell_count(tp.at(new_branch).span())};
  }
  // With the separator placed, `child` is the topmost branch of the path and thus the root. An
  // empty path falls through, because a split root leaf needs a branch above it.
  if (!pending) return child;

  const PageId root = VIDU_TRY(new_tree_page(tp, PageType::Branch));
  VIDU_ASSERT(insert_separator(tp.mut(root), 0, left, separator, right),
              "a new root holds its one separator");
  VIDU_ASSERT(depth < std::numeric_limits<std::uint16_t>::max(), "tree depth fits 16 bits");
  ++depth;
  // Slot 1 of the new root is the right page. Other splits skip this entry because their callers
  // discard the path.
  if (append) path.insert(path.begin(), PathEntry{root, 1});
  return root;
}

// Stores a new child id in the lowest branch and carries each copied branch's id upwards, updating
// the path in place. With an empty path the child itself is the root and is returned as it came.
Result<PageId, StorageError> propagate_child(TreePages& tp, std::span<PathEntry> path, PageId child) {
  for (std::size_t k = path.size(); k-- > 0;) {
    const auto [id, right] = VIDU_TRY(set_branch_child(tp, path[k].page, path[k].child, child));
    (void)right;
    path[k].page = id;
    child = id;
  }
  return child;
}

// Unlinks the child that the last path entry points to. The caller has already freed the child's
// page; this handles the branches above it and returns the new root.
Result<PageId, StorageError> remove_child(TreePages& tp, TreePath& path, std::uint16_t& depth) {
  VIDU_ASSERT(!path.empty(), "remove_child has a parent on its path");
  const PathEntry last = path.back();
  const PageId parent = VIDU_TRY(cow_page_for_write(tp, last.page));
  PageSpan body = tp.mut(parent);
  const std::size_t n = Page::cell_count(body);
  if (last.child < n) {
    delete_cell_at(body, last.child);
  } else {
    VIDU_ASSERT(n > 0, "cannot remove right_child from branch with 0 cells");
    // The last child has no key of its own, so its left neighbour takes over the link and that
    // neighbour's cell goes. Children A, B, C with keys k1, k2 become A, B with k1.
    Page::set_link(body, branch_child_at(body, n - 1));
    delete_cell_at(body, n - 1);
  }
  const std::span<PathEntry> above(path.data(), path.size() - 1);
  if (Page::cell_count(body) > 0) return propagate_child(tp, above, parent);

  // A branch without separators is replaced by its remaining child.
  const PageId only_child = Page::link(body);
  tp.alloc.free_page(parent);
  tp.pages.erase(parent);
  if (above.empty()) {
    // The tree loses a level only when the root itself is replaced. Further down, the remaining
    // child moves up one level while the other subtrees keep theirs, so the depth stays.
    depth = static_cast<std::uint16_t>(std::max(1, depth - 1));
    return only_child;
  }
  return propagate_child(tp, above, only_child);
}

// Removes the key's cell outright, a tombstone's included, though `existed` is true only for a
// live value. The hints are cleared first and so are lost even if the key is not found. `path` is
// updated in place, and an emptied leaf is taken out of the tree unless it is the root.
Result<DeleteOutcome, StorageError> delete_at_leaf(TreeState& s, TreePages& tp, ByteView key, TreePath& path,
                                                   PageId leaf) {
  s.clear_paths();
  const ConstPageSpan lb = tp.at(leaf).span();
  const LeafSearch found = leaf_search(lb, key);
  if (!found.found) return DeleteOutcome{};
  const LeafCell cell = leaf_cell_at(lb, found.index);
  DeleteOutcome out;
  out.existed = cell.value_type != ValueType::Tombstone;
  if (cell.value_type == ValueType::Overflow) {
    VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
    out.overflow_head = load_le32(cell.value.data());
  }
  const PageId copy = VIDU_TRY(cow_page_for_write(tp, leaf));
  leaf_delete_at(tp.mut(copy), found.index);
  // A root leaf may stay empty, since a tree needs at least that one page.
  if (Page::cell_count(tp.at(copy).span()) > 0 || path.empty()) {
    s.root = VIDU_TRY(propagate_child(tp, path, copy));
    if (out.existed) {
      if (s.entry_count == 0) return Err{StorageError::database_corrupted()};
      --s.entry_count;
    }
    // propagate_child has brought the path up to date, so the hint holds the ids of the copies.
    // The other branch keeps no hint, because its leaf is gone.
    s.last_path = path;
    s.last_leaf = copy;
  } else {
    tp.alloc.free_page(copy);
    tp.pages.erase(copy);
    s.root = VIDU_TRY(remove_child(tp, path, s.depth));
    if (out.existed) {
      if (s.entry_count == 0) return Err{StorageError::database_corrupted()};
      --s.entry_count;
    }
  }
  return out;
}

Result<DeleteOutcome, StorageError> delete_key(TreeState& s, TreePages& tp, ByteView key) {
  LeafLocation loc = VIDU_TRY(path_to_leaf(tp.pages, s.root, s.depth, key));
  return delete_at_leaf(s, tp, key, loc.path, loc.leaf);
}

}  // namespace btree

}  // namespace viduvurar::storage
