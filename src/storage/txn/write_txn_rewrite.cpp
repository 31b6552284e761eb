// The leaf steps of the in-place rewrite (write_rewrite.hpp).
#include "storage/txn/overflow.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

Result<WriteTxn::RewriteLeaf, StorageError> WriteTxn::rewrite_leaf_for(TreeState& state, ByteView seek) {
  LeafLocation loc = VIDU_TRY(locate(state.root, seek));
  RewriteLeaf out;
  // The next leaf starts at the separator right of the deepest branch
  // entry that has one: every key of that subtree is at least it.
  for (std::size_t k = loc.path.size(); k-- > 0;) {
    const PathEntry& e = loc.path[k];
    const ConstPageSpan branch = VIDU_TRY(node(e.page));
    if (e.child < Page::cell_count(branch)) {
      const ByteView separator = branch_cell_at(branch, e.child).key;
      out.next.emplace(separator.begin(), separator.end());
      break;
    }
  }
  out.leaf = loc.leaf;
  out.path = std::move(loc.path);
  return out;
}

Result<void, StorageError> WriteTxn::make_leaf_writable(TreeState& state, RewriteLeaf& at) {
  if (at.writable) return {};
  TreePages tp = tree_pages();
  const PageId copy = VIDU_TRY(cow_page_for_write(tp, at.leaf));
  if (copy != at.leaf) {
    state.root = VIDU_TRY(btree::propagate_child(tp, at.path, copy));
    // Cached positions may name the pages just copied.
    state.clear_paths();
    state.lookup_hint.reset();
    state.append_leaf = kNoPage;
    state.last_leaf = kNoPage;
    at.leaf = copy;
  }
  at.writable = true;
  return {};
}

Result<void, StorageError> WriteTxn::restage_overflow_cell(PageId leaf, std::size_t index, ByteView value,
                                                           PageId old_head) {
  const StagedValue staged = VIDU_TRY(stage_overflow_chain(value));
  VIDU_ASSERT(staged.type == ValueType::Overflow, "a value that lived in a chain is staged as a chain");
  TreePages tp = tree_pages();
  const bool updated = leaf_update_in_place(tp.mut(leaf), index, ValueType::Overflow, ByteView(staged.reference));
  VIDU_ASSERT(updated, "an overflow reference keeps its length");
  return free_overflow_chain(old_head);
}

}  // namespace viduvurar::storage
