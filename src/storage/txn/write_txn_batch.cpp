// Sorted batch insertion: many keys in ascending order written into one
// tree by one descent per leaf they land on.
//
// The descent keeps the leaf's upper fence: the separator of the deepest
// branch on the path whose child slot is not its right-most one (the
// right-most path has none). A key that is above the previous key and below
// the fence belongs to the same leaf, so the batch stays there: the leaf is
// copied (copy-on-write) once, and each further key costs a search of the
// leaf and the cell insertion. A full leaf splits as a single insert would
// (an append split past the end of the right-most leaf, which then takes
// the following keys; otherwise the next key descends again). Keys out of order, equal keys and values too large to
// stay inline are all handled, only more slowly (a fresh descent, a
// replacement, the general insert). A descent about to load a committed
// leaf loads it in one batch with the leaves the next keys fall in
// (load_key_leaves_ahead), so that a batch spread over a large tree pays
// for its leaves in lane passes rather than one tag at a time.
#include <limits>
#include <vector>

#include "storage/txn/write_ahead.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

// Cancellation is polled once per this many keys.
constexpr std::size_t kCancelStride = 256;

}  // namespace

Result<std::uint64_t, StorageError> WriteTxn::insert_sorted_batch(
    std::string_view name, std::span<const std::pair<ByteView, ByteView>> pairs) {
  if (pairs.empty()) return std::uint64_t{0};
  VIDU_TRY(entry_check());
  for (const auto& [key, value] : pairs) {
    if (key.size() > kMaxKeySize) return Err{StorageError::key_too_large(key.size(), kMaxKeySize)};
    if (value.size() > kMaxValueSize) return Err{StorageError::value_too_large(value.size(), kMaxValueSize)};
  }
  VIDU_TRY(begin_tree_write(name));

  std::uint64_t inserted = 0;
  std::size_t done = 0;  // pairs written here (each one mutation, as `insert` counts them)
  TreePath path;
  std::vector<std::uint8_t> fence;
  bool fenced = false;
  bool on_leaf = false;
  PageId leaf = kNoPage;
  // The batch's keys, for the leaves loaded ahead: made at the first
  // descent that is about to load a committed leaf.
  std::vector<ByteView> keys;
  KeysAhead ahead{};

  // Descends to the leaf covering `key` (pairs[k]), noting its fence, and
  // makes the leaf this transaction's own.
  auto descend = [&](TreeState& s, TreePages& tp, std::size_t k) -> Result<void, StorageError> {
    const ByteView key = pairs[k].first;
    path.clear();
    fenced = false;
    PageId current = s.root;
    for (;;) {
      if (path.size() == ahead.leaf_depth && path.size() > 0 && !pages_.contains(current) &&
          batch_loads_pay()) {
        if (keys.empty()) {
          keys.reserve(pairs.size());
          for (const auto& pair : pairs) keys.push_back(pair.first);
          ahead.keys = keys;
        }
        ahead.next = k + 1;
        load_key_leaves_ahead(*this, s.root, ahead, current);
      }
      const ConstPageSpan b = VIDU_TRY(node(current));
      if (VIDU_TRY(node_is_leaf(b, current))) {
        ahead.leaf_depth = path.size();
        break;
      }
      for (const PathEntry& e : path) {
        if (e.page == current) return Err{StorageError::database_corrupted()};
      }
      const std::size_t i = branch_search(b, key);
      if (i < Page::cell_count(b)) {
        const ByteView sep = branch_cell_at(b, i).key;
        fence.assign(sep.begin(), sep.end());
        fenced = true;
      }
      path.push_back({current, i});
      current = branch_child_at(b, i);
    }
    const PageId own = VIDU_TRY(cow_page_for_write(tp, current));
    if (own != current) s.root = VIDU_TRY(btree::propagate_child(tp, path, own));
    leaf = own;
    on_leaf = true;
    return {};
  };

  auto body = [&]() -> Result<void, StorageError> {
    TreeState* state = find_table_state(name);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      if (k % kCancelStride == 0 && is_cancelled(cancel_)) return Err{StorageError::interrupted()};
      const ByteView key = pairs[k].first;
      const ByteView value = pairs[k].second;
      if (value.size() > kMaxInlineValueSize) {
        on_leaf = false;
        if (VIDU_TRY(insert(name, key, value, false))) ++inserted;  // counts its own mutation
        state = find_table_state(name);
        continue;
      }
      TreeState& s = *state;
      TreePages tp = tree_pages();
      if (on_leaf && ((k > 0 && compare_keys(key, pairs[k - 1].first) <= 0) ||
                      (fenced && compare_keys(key, ByteView(fence)) >= 0))) {
        on_leaf = false;
      }
      if (!on_leaf) {
        s.clear_paths();
        s.lookup_hint.reset();
        VIDU_TRY(descend(s, tp, k));
      }
      PageSpan lb = tp.mut(leaf);
      const std::size_t n = Page::cell_count(lb);
      const LeafSearch at = leaf_search(lb, key);
      bool was_live = false;
      std::optional<PageId> old_head;
      if (at.found) {
        const LeafCell old = leaf_cell_at(lb, at.index);
        was_live = old.value_type != ValueType::Tombstone;
        if (old.value_type == ValueType::Overflow) {
          VIDU_ASSERT(old.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
          old_head = load_le32(old.value.data());
        }
      }
      if (!was_live && s.entry_count == std::numeric_limits<std::uint64_t>::max())
        return Err{StorageError::database_corrupted()};
      const bool fits = at.found ? leaf_replace_at(lb, at.index, key, ValueType::Inline, value)
                                 : leaf_insert_at(lb, at.index, key, ValueType::Inline, value);
      if (!fits) {
        // A split as the single insert makes it: past the end of the
        // right-most leaf the new key starts a leaf of its own, which the
        // following keys then fill; anywhere else the next key descends.
        s.clear_paths();
        const bool append = !at.found && at.index == n && !fenced;
        SplitResult split = VIDU_TRY(btree::split_leaf(tp, leaf, key, ValueType::Inline, value, append));
        s.root = VIDU_TRY(
            btree::propagate_split(tp, path, leaf, std::move(split.separator), split.right, s.depth, append));
        if (append) {
          leaf = split.right;
        } else {
          on_leaf = false;
        }
      }
      if (!was_live) {
        ++s.entry_count;
        ++inserted;
      }
      ++done;
      if (old_head) VIDU_TRY(free_page_chain(*old_head));
    }
    return {};
  };
  auto outcome = body();
  if (TreeState* s = find_table_state(name)) {
    s->clear_paths();
    s->lookup_hint.reset();
  }
  mutations_ += done;
  // Pages may have changed before any failure inside the walk (a leaf or
  // branch copied, part of a split), so every failure there poisons.
  if (!outcome.ok()) return Err{poison_with(std::move(outcome).error())};
  if (is_cancelled(cancel_)) {
    if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
    return Err{StorageError::interrupted()};
  }
  return inserted;
}

}  // namespace viduvurar::storage
