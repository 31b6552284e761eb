// B+ tree insertion and deletion inside the write transaction, over the
// transaction's page map.
//
// Every page an operation writes first passes through cow_page_for_write: a
// page that does not carry the transaction's page_version is copied to a
// freshly allocated id and its old id goes to the freed list, and every
// branch above a page whose id changed is re-pointed up to the root. Pages
// are changed through page_make_mut, so a body shared with the buffer pool
// or a read view is copied before it is written.
//
// Tombstones. A leaf cell of value type 2 is a tombstone: it counts as
// absent everywhere, on every insert path alike. The entry count of a tree
// counts live cells only: a write adds one when a live value takes the place
// of an absent key or a tombstone, and takes one away when a tombstone
// replaces a live value. A write that lands on a tombstone (put,
// insert-if-absent, insert) is an insertion: it reports `inserted` and never
// returns the tombstone as an existing value. A delete of a tombstone
// removes the cell but reports that no entry existed and leaves the count
// alone. The sorted batch update reports a tombstoned key as missing.
//
// Depth. Deletion never merges; a branch left without separators is
// replaced by its remaining child, so subtrees may end up at different
// depths. Descents stop at the first leaf they reach; `depth` is only the
// depth of the left-most path as last measured and sizes path vectors.
//
// Broken invariants (a page of the path missing from the map, a split that
// cannot place its first cell) are internal failures, not error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/allocator.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/error.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::storage {

// One branch on a root-to-leaf path and the child slot taken (0..=cell count;
// the cell count stands for the right-most child).
struct PathEntry {
  PageId page;
  std::uint64_t child;
  bool operator==(const PathEntry&) const = default;
};
using TreePath = std::vector<PathEntry>;

struct LookupHint {
  PageId leaf;
  std::uint16_t index;
};

// The state of one B+ tree inside the write transaction.
struct TreeState {
  // Root-to-parent path of the right-most leaf (every child index is the
  // right child), kept by inserts for appending.
  std::optional<TreePath> append_path;
  PageId append_leaf = kNoPage;
  // Root-to-parent path of the leaf the last delete used.
  std::optional<TreePath> last_path;
  PageId last_leaf = kNoPage;
  std::uint64_t entry_count = 0;
  std::optional<LookupHint> lookup_hint;
  PageId root = 0;
  std::uint16_t depth = 1;

  static TreeState at(PageId root, std::uint16_t depth, std::uint64_t entry_count) {
    TreeState s;
    s.root = root;
    s.depth = depth;
    s.entry_count = entry_count;
    return s;
  }
  void clear_paths() noexcept {
    append_path.reset();
    last_path.reset();
  }
  void set_root_clear_paths(PageId new_root) noexcept {
    root = new_root;
    clear_paths();
  }
};

// Rewrites every page id of both cached paths (and the leaves they lead to)
// that occurs as an old id in `relocations`.
void remap_page_refs(TreeState& state, const std::vector<std::pair<PageId, PageId>>& relocations);

// Writes child id `child` into slot i of a branch body (cell i, or the right child).
void branch_write_child(PageSpan branch, std::size_t i, PageId child);

// Where a key's leaf is: the path from the root to its parent and the leaf.
struct LeafLocation {
  TreePath path;
  std::optional<LookupHint> hint;
  PageId leaf = kNoPage;
};

struct PutOutcome {
  bool inserted = false;
  bool old_overflow = false;
  PageId old_head = 0;
};

struct SplitResult {
  std::vector<std::uint8_t> separator;
  PageId right;
};

struct DeleteOutcome {
  bool existed = false;                 // a live entry was removed
  std::optional<PageId> overflow_head;  // first page of the removed value's chain
};

// An entry of a sorted batch update.
struct BatchEntry {
  ByteView key;
  ValueType type;
  ByteView value;
};

// An existing value: its type and an owned copy of its bytes.
struct ExistingValue {
  ValueType type;
  std::vector<std::uint8_t> bytes;
};

// The page layer the tree operations work on: the transaction's page map,
// its allocator and its page_version.
struct TreePages {
  PageMap& pages;
  PageAllocator& alloc;
  std::uint64_t page_version;

  // The page held under `id`; it must be present (a broken invariant otherwise).
  PageBuf& at(PageId id);
  SharedPage& shared(PageId id);
  PageSpan mut(PageId id) { return page_make_mut(shared(id)); }
};

// The page under a new id when it does not carry page_version (the old id
// freed), or `id` itself.
Result<PageId, StorageError> cow_page_for_write(TreePages& tp, PageId id);

// Points slot `slot` of `branch` at `child`, copying the branch first when
// needed. Returns the branch's id afterwards and whether the slot was the
// right child.
Result<std::pair<PageId, bool>, StorageError> set_branch_child(TreePages& tp, PageId branch,
                                                               std::uint64_t slot, PageId child);

// A new empty page of `type` under a freshly allocated id, carrying page_version.
Result<PageId, StorageError> new_tree_page(TreePages& tp, PageType type);

// Descent through pages already in the map: the path (room for the `depth` - 1
// branch levels) and the leaf.
Result<LeafLocation, StorageError> path_to_leaf(const PageMap& pages, PageId root, std::uint16_t depth,
                                                ByteView key);

namespace btree {

// The append fast path: true when the key went to the end of the cached
// right-most leaf, false when nothing was written.
Result<bool, StorageError> try_append(TreeState& state, TreePages& tp, ByteView key, ValueType type,
                                      ByteView value);

// Inserts or replaces at a located leaf.
Result<PutOutcome, StorageError> put_at_leaf(TreeState& state, TreePages& tp, ByteView key, ValueType type,
                                             ByteView value, TreePath path, PageId leaf,
                                             std::optional<LookupHint> hint);

// Inserts only when no live entry holds the key; otherwise writes nothing
// and returns a copy of the existing value.
Result<std::optional<ExistingValue>, StorageError> insert_or_get(TreeState& state, TreePages& tp,
                                                                 ByteView key, ValueType type, ByteView value,
                                                                 TreePath path, PageId leaf);
// The same, answering only whether it inserted.
Result<bool, StorageError> insert(TreeState& state, TreePages& tp, ByteView key, ValueType type,
                                  ByteView value, TreePath path, PageId leaf);

// Replaces the values of the keys of an ascending batch that the tree holds
// live; the others' batch indexes go to `missing`, the heads of replaced
// overflow chains to `old_heads`. Returns the number replaced.
Result<std::uint64_t, StorageError> update_sorted_batch(TreeState& state, TreePages& tp,
                                                        std::span<const BatchEntry> batch,
                                                        std::vector<PageId>& old_heads,
                                                        std::vector<std::size_t>& missing,
                                                        const CancelTokenRef& cancel);

Result<SplitResult, StorageError> split_leaf(TreePages& tp, PageId leaf, ByteView key, ValueType type,
                                             ByteView value, bool append);

// Carries a split up the path; returns the new root. With `append` the path
// is rewritten to the new right-most path.
Result<PageId, StorageError> propagate_split(TreePages& tp, TreePath& path, PageId left,
                                             std::vector<std::uint8_t> separator, PageId right,
                                             std::uint16_t& depth, bool append);

// Re-points the path's branches at `child` from the bottom up (rewriting the
// path's ids); returns the new root.
Result<PageId, StorageError> propagate_child(TreePages& tp, std::span<PathEntry> path, PageId child);

// Removes the child at the end of `path` from its parent; returns the new root.
Result<PageId, StorageError> remove_child(TreePages& tp, TreePath& path, std::uint16_t& depth);

// Deletes `key` at leaf `leaf` reached by `path`.
Result<DeleteOutcome, StorageError> delete_at_leaf(TreeState& state, TreePages& tp, ByteView key,
                                                   TreePath& path, PageId leaf);

// path_to_leaf over pages already in the map, then delete_at_leaf. The
// removed value's overflow chain is not freed here.
Result<DeleteOutcome, StorageError> delete_key(TreeState& state, TreePages& tp, ByteView key);

}  // namespace btree

// Removes leaf cell i (its bytes stay until the page is compacted).
void leaf_delete_at(PageSpan leaf, std::size_t i);

}  // namespace viduvurar::storage
