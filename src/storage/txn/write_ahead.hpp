// Committed pages the write transaction loads ahead of its walks in batches,
// so that the lane-wise tags (or interleaved SHA-NI streams) serve runs of
// pages instead of one page at a time: the leaves of the next keys of a walk
// of lookups or deletes in ascending key order (get_keys_ahead,
// get_sorted_keys, delete_sorted_keys; a read view's lookups of ascending
// keys in the transaction, read_view.hpp), the batches under the whole-tree
// preload (write_txn.cpp), and the runs of leaves of the key-range walks and
// the cursor scans (leaf_run_ahead.hpp).
//
// The page semantics are the one-page load's: a page of the transaction's
// map is read there and never loaded (a leaf this transaction changed is
// read from its own copy, never reloaded from the file); a committed page
// loaded ahead passed the bounds check (below the last commit's high-water
// mark), the pool or the file load with its authentication, decryption,
// checksum and structure checks, and the identity check, exactly as
// WriteTxn::load_page would have it; the buffer pool serves its hits and is
// not filled, as with load_page. Loading ahead is a prefetch: a page that
// fails to load is left to the one-page load, which reports why. Where
// batches do not pay (neither the lanes nor SHA-NI), nothing is loaded
// ahead and the walks load page by page as before.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

// Committed pages of `ids` (at most kLoadBatch) in one batch where batches
// pay, else none: out[i] is the page load_page gives for ids[i], or empty.
void fetch_committed_batch(WriteTxn& txn, std::span<const PageId> ids, std::span<SharedPage> out);

// fetch_committed_batch of those of `ids` not in the page map, each page
// loaded entered into it as ensure_page would enter it.
void load_batch_into_map(WriteTxn& txn, std::span<const PageId> ids);

// The keys of a walk of lookups or deletes in ascending key order, from
// which the next keys are peeked, and the level of the tree's leaves below
// its root (unknown until a descent has met a leaf).
struct KeysAhead {
  std::span<const ByteView> keys;
  std::size_t next = 0;  // the first key after the one being looked up
  std::size_t leaf_depth = ~std::size_t{0};
};

// A descent from `root` is about to load leaf `first`, not in the page map:
// loads it in one batch with the leaves the next keys (from ahead.next on,
// at most 64 keys and kLoadBatch pages) fall in, each found through the
// branches in the page map or the buffer pool (a key whose descent meets a
// branch in neither is passed over).
void load_key_leaves_ahead(WriteTxn& txn, PageId root, const KeysAhead& ahead, PageId first);

// delete_key of each key in turn, the keys in ascending order (keys out of
// order are still deleted; only leaves loaded ahead for them may go
// unused), with the same results, errors and poison as those calls: before
// a key whose leaf is not in the page map is deleted, that leaf loads in one
// batch with the leaves of the next keys. Returns the keys that held a live
// entry.
Result<std::uint64_t, StorageError> delete_sorted_keys(WriteTxn& txn, std::string_view name,
                                                       std::span<const ByteView> keys);

// Lookups of `count` keys in ascending order (keys out of order are still
// found; only leaves loaded ahead for them may go unused): key_at(i) gives
// key i, asked once per key in order just before its lookup (it may have
// side effects the visitor reads); peek[j] is the same key j, for finding
// the leaves ahead. For each live entry, visit(key, value) with the value in
// place in its leaf (an overflow value read into `buffer`), valid during the
// call; the visitor answers as a scan's visitor does (visit_scan_entry),
// Stop ends the lookups, and it must not use the transaction. The
// transaction is tested before every key, as WriteTxn::lookup_into tests
// it. A descent about to load a leaf loads it in one batch with the leaves
// the next keys fall in; a key between the separators above the last leaf is
// searched there without a descent.
template <class E, class KeyAt, class Visitor>
Result<void, E> get_keys_ahead(WriteTxn& txn, std::string_view name, std::size_t count, KeyAt&& key_at,
                               std::span<const ByteView> peek, std::vector<std::uint8_t>& buffer, Visitor&& visit) {
  VIDU_TRY(txn.entry_check());
  VIDU_TRY(txn.ensure_table(name));
  const TreeState* state = txn.find_table_state(name);
  VIDU_ASSERT(state != nullptr, "ensure_table installed the requested tree");
  const PageId root = state->root;
  KeysAhead ahead{peek};
  const PageBuf* leaf = nullptr;
  KeyBracket bracket;
  for (std::size_t i = 0; i < count; ++i) {
    VIDU_TRY(txn.entry_check());
    const ByteView key = key_at(i);
    // The separators the last descent passed bound its leaf: a key between
    // them is in that leaf or nowhere.
    if (leaf && ((bracket.has_low && compare_keys(key, bracket.low) < 0) ||
                 (bracket.has_high && compare_keys(key, bracket.high) >= 0)))
      leaf = nullptr;
    if (!leaf) {
      bracket = KeyBracket{};
      ahead.next = i + 1;
      std::size_t depth = 0;
      leaf = VIDU_TRY(find_leaf_page(
          root, key,
          [&](PageId p) -> Result<const PageBuf*, StorageError> {
            if (depth > 0 && depth == ahead.leaf_depth && !txn.pages().contains(p))
              load_key_leaves_ahead(txn, root, ahead, p);
            ++depth;
            return txn.node_page(p);
          },
          bracket));
      ahead.leaf_depth = depth - 1;
    }
    const LeafSearch at = leaf_search(leaf->span(), key, bracket);
    if (!at.found) continue;
    const LeafCell cell = leaf_cell_at(leaf->span(), at.index);
    ByteView value = cell.value;
    if (cell.value_type == ValueType::Inline) {
      VIDU_TRY(charge_value_read(txn.budget(), cell.value.size()));
    } else if (cell.value_type == ValueType::Overflow) {
      VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
      // The chain read may enter pages into the map; the leaf's body stays
      // where it is (pages are held by reference).
      buffer = VIDU_TRY(txn.read_overflow(load_le32(cell.value.data()), load_le32(cell.value.data() + 4)));
      value = ByteView(buffer);
    } else {
      continue;
    }
    if (VIDU_TRY(visit_scan_entry<E>(visit, key, value)) == ScanStep::Stop) return {};
  }
  return {};
}

// `get` of each of `keys`, in ascending order, through get_keys_ahead: the
// visitor answers Result<void, E>; the transaction is also tested after the
// last key, as `get` tests it after each.
template <class E, class Visitor>
Result<void, E> get_sorted_keys(WriteTxn& txn, std::string_view name, std::span<const ByteView> keys,
                                std::vector<std::uint8_t>& buffer, Visitor&& visit) {
  VIDU_TRY(get_keys_ahead<E>(
      txn, name, keys.size(), [&](std::size_t i) { return keys[i]; }, keys, buffer,
      [&](ByteView key, ByteView value) -> Result<void, E> { return visit(key, value); }));
  VIDU_TRY(txn.entry_check());
  return {};
}

}  // namespace viduvurar::storage
