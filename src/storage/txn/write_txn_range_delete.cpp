// The leaf step of the key-range removal (write_range_delete.hpp).
#include "storage/txn/overflow.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

Result<std::uint64_t, StorageError> WriteTxn::remove_marked_cells(TreeState& state, RewriteLeaf& at,
                                                                  std::span<const std::uint8_t> marks,
                                                                  std::size_t marked, std::vector<PageId>& heads) {
  const ConstPageSpan leaf = at.body->span();
  const std::size_t n = Page::cell_count(leaf);
  VIDU_ASSERT(marks.size() == n && marked > 0 && marked <= n, "the marks cover the leaf's cells");
  // What goes, read before the leaf changes or is freed.
  std::uint64_t live = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (marks[i] == 0) continue;
    const LeafCell cell = leaf_cell_at(leaf, i);
    if (cell.value_type == ValueType::Tombstone) continue;
    ++live;
    if (cell.value_type == ValueType::Overflow) {
      VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
      heads.push_back(load_le32(cell.value.data()));
    }
  }
  if (state.entry_count < live) return Err{StorageError::database_corrupted()};

  // The structure changes: no cached position may survive.
  state.clear_paths();
  state.lookup_hint.reset();
  state.append_leaf = kNoPage;
  state.last_leaf = kNoPage;

  TreePages tp = tree_pages();
  if (marked == n && !at.path.empty()) {
    const PageId id = at.leaf;
    alloc_.free_page(id);
    if (at.held) {
      at.held.reset();
      if (manager_->readers().empty()) manager_->pool().remove(id);
    } else if (const std::uint64_t written = Page::txn_id(leaf); written == page_version_ || written < txn_id_) {
      // A leaf this transaction wrote before its latest savepoint stays in
      // the map: a rollback to that savepoint brings back the tree that
      // holds it, and the file has no copy of it. One written since (a
      // rollback drops it too) or a committed one (the file has it) goes.
      pages_.erase(id);
    }
    at.body = nullptr;
    state.root = VIDU_TRY(btree::remove_child(tp, at.path, state.depth));
  } else {
    VIDU_TRY(make_leaf_writable(state, at));
    const PageSpan body = tp.mut(at.leaf);
    // From the highest index down, so that the indexes still to remove stay put.
    for (std::size_t i = n; i-- > 0;)
      if (marks[i] != 0) delete_cell_at(body, i);
    at.body = page_map_get(pages_, at.leaf);
  }
  state.entry_count -= live;
  return live;
}

}  // namespace viduvurar::storage
