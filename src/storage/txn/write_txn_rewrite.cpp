// The leaf steps of the in-place rewrite (write_rewrite.hpp) and of the
// range removal (write_range_delete.hpp).
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "storage/page/branch_node.hpp"
#include "storage/txn/leaf_run_ahead.hpp"
#include "storage/txn/overflow.hpp"
#include "storage/txn/write_ahead.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

// The committed page `id` the walk standing under the branches of `path`
// is about to load: held already, or (a leaf) loaded with the next run of
// its siblings; null when it loads alone.
SharedPage walk_leaf_ahead(WriteTxn& txn, WalksAhead::Range& ahead, const TreePath& path, PageId id) {
  const bool leaf = !path.empty() && path.size() == ahead.leaf_depth;
  const PageBuf* branch = leaf ? page_map_get(txn.pages(), path.back().page) : nullptr;
  const CommitSlot& committed = txn.committed();
  const CommittedReads from{txn.manager(), txn.pages(), committed.high_water_mark, committed.txn_id};
  return ahead.leaves.take(from, branch, leaf ? static_cast<std::size_t>(path.back().child) : 0, id, false);
}

// cow_page_for_write of a committed leaf the walk held outside the page map
// (`body`, already gone from the pool): when nothing else holds the body,
// the body itself becomes the copy under its new id (no clone of the page);
// otherwise it enters the map and is copied as usual.
Result<PageId, StorageError> cow_held_page(TreePages& tp, PageId id, SharedPage body) {
  if (body.use_count() != 1) {
    tp.pages.insert_or_assign(id, std::move(body));
    return cow_page_for_write(tp, id);
  }
  // Pairs with the release of the last other holder's drop (page_make_mut).
  std::atomic_thread_fence(std::memory_order_acquire);
  const PageId fresh = VIDU_TRY(tp.alloc.allocate());
  Page::set_page_id(body->span(), fresh);
  Page::set_txn_id(body->span(), tp.page_version);
  tp.pages.insert_or_assign(fresh, std::move(body));
  tp.alloc.free_page(id);
  return fresh;
}

}  // namespace

Result<WriteTxn::RewriteLeaf, StorageError> WriteTxn::rewrite_leaf_for(TreeState& state, ByteView seek) {
  RewriteLeaf out;
  WalksAhead::Range& ahead = walks_ahead_.range_of(state);
  PageId current = state.root;
  for (;;) {
    const PageBuf* body = page_map_get(pages_, current);
    SharedPage held;
    if (body == nullptr) {
      held = walk_leaf_ahead(*this, ahead, out.path, current);
      if (!held) held = VIDU_TRY(load_page(current));
      body = held.get();
    }
    const ConstPageSpan b = body->span();
    if (VIDU_TRY(node_is_leaf(b, current))) {
      ahead.leaf_depth = out.path.size();
      // The walk reads every cell of the leaf, in key order, which after
      // random inserts is no order in the page: ask for the whole body at
      // once instead of meeting one cache miss per cell.
      for (std::size_t off = 0; off < kPageBodySize; off += 64) __builtin_prefetch(b.data() + off);
      out.leaf = current;
      out.held = std::move(held);
      out.body = body;
      return out;
    }
    for (const PathEntry& e : out.path) {
      if (e.page == current) return Err{StorageError::database_corrupted()};
    }
    // Branches stay in the page map (a copy-on-write re-points them).
    if (held) pages_.insert_or_assign(current, std::move(held));
    const std::size_t i = branch_search(b, seek);
    out.path.push_back({current, i});
    // The next leaf starts at the separator right of the deepest branch
    // entry that has one: every key of that subtree is at least it.
    if (i < Page::cell_count(b)) {
      const ByteView separator = branch_cell_at(b, i).key;
      out.next.emplace(separator.begin(), separator.end());
    }
    current = branch_child_at(b, i);
  }
}

Result<void, StorageError> WriteTxn::make_leaf_writable(TreeState& state, RewriteLeaf& at) {
  if (at.writable) return {};
  const PageId old = at.leaf;
  const bool held = at.held != nullptr;
  TreePages tp = tree_pages();
  PageId copy = old;
  if (held) {
    // While no reader is registered the pool lets the committed leaf go
    // before it is copied, so the body the walk held may be the copy.
    if (manager_->readers().empty()) manager_->pool().remove(old);
    copy = VIDU_TRY(cow_held_page(tp, old, std::move(at.held)));
  } else {
    copy = VIDU_TRY(cow_page_for_write(tp, old));
  }
  if (copy != old) {
    state.root = VIDU_TRY(btree::propagate_child(tp, at.path, copy));
    // Cached positions may name the pages just copied.
    state.clear_paths();
    state.lookup_hint.reset();
    state.append_leaf = kNoPage;
    state.last_leaf = kNoPage;
    // A held leaf leaves the map (its body is the copy, or was copied).
    if (held) pages_.erase(old);
    at.leaf = copy;
  }
  at.body = page_map_get(pages_, at.leaf);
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
