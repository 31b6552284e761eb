// Row writes: insert-if-absent, the probe and current-value read behind
// upsert and point update (write_rows.hpp), the sorted batch replacement of
// existing keys, and the present-key memo.
#include <algorithm>

#include "storage/txn/overflow.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

// The limit is inclusive: a key of exactly kMaxKeySize bytes passes, and check_value treats
// kMaxValueSize the same way.
Result<void, StorageError> check_key(ByteView key) {
  if (key.size() > kMaxKeySize) return Err{StorageError::key_too_large(key.size(), kMaxKeySize)};
  return {};
}

Result<void, StorageError> check_value(ByteView value) {
  if (value.size() > kMaxValueSize) return Err{StorageError::value_too_large(value.size(), kMaxValueSize)};
  return {};
}

}  // namespace

// Ends a row write. A write that changed nothing skips the success epilogue but still answers a
// cancellation, which poisons the transaction unless an earlier poison is already set.
Result<void, StorageError> WriteTxn::finish_mutation(bool counted) {
  if (counted) return success_epilogue();
  if (is_cancelled(cancel_)) {
    if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
    return Err{StorageError::interrupted()};
  }
  return {};
}

// Returns true when the row went in and false when a live key was there already; a tombstone does
// not block the insert. put_in_tree gets the first try, and the located insert below runs only
// when it returns false.
Result<bool, StorageError> WriteTxn::insert_row(std::string_view name, ByteView key, ByteView value) {
  VIDU_TRY(entry_check());
  VIDU_TRY(check_key(key));
  VIDU_TRY(check_value(value));
  TreeState* state = VIDU_TRY(begin_tree_write(name));
  if (VIDU_TRY(put_in_tree(*state, key, value))) {
    VIDU_TRY(success_epilogue());
    return true;
  }
  LeafLocation loc = VIDU_TRY(locate(state->root, key));
  if (value.size() > kMaxInlineValueSize) {
    // A live key is found before a chain is staged, so a refused insert
    // allocates nothing.
    const std::optional<FoundValue> found = VIDU_TRY(leaf_lookup(*state, &loc, key));
    if (found && found->type != ValueType::Tombstone) {
      VIDU_TRY(finish_mutation(false));
      return false;
    }
  }
  StagedValue staged = VIDU_TRY(stage_overflow_chain(value));
  // For a chain, the cell stores the reference held inside staged, so staged must outlive this
  // view.
  const ByteView bytes = staged.type == ValueType::Overflow ? ByteView(staged.reference) : staged.bytes;
  TreePages tp = tree_pages();
  auto inserted = btree::insert(*state, tp, key, staged.type, bytes, std::move(loc.path), loc.leaf);
  if (!inserted.ok()) return Err{poison_with(std::move(inserted).error())};
  // For a refused insert the chain just staged has no cell pointing to it, so it is freed by its
  // head page, the first 4 bytes of the reference.
  if (!*inserted && staged.type == ValueType::Overflow) VIDU_TRY(free_overflow_chain(load_le32(staged.reference.data())));
  VIDU_TRY(finish_mutation(*inserted));
  return *inserted;
}

// Leaves three outcomes to tell apart: no location when locate_unless_append gives none (no lookup
// is made then), a location without found when the key is absent or a tombstone, and both when the
// row is live.
Result<WriteTxn::RowProbe, StorageError> WriteTxn::probe_row(std::string_view name, ByteView key,
                                                             std::size_t value_len) {
  VIDU_TRY(entry_check());
  VIDU_TRY(check_key(key));
  if (value_len > kMaxValueSize) return Err{StorageError::value_too_large(value_len, kMaxValueSize)};
  TreeState* state = VIDU_TRY(begin_tree_write(name));
  RowProbe probe;
  probe.location = VIDU_TRY(locate_unless_append(*state, key, value_len));
  if (probe.location) {
    std::optional<FoundValue> found = VIDU_TRY(leaf_lookup(*state, &*probe.location, key));
    if (found && found->type != ValueType::Tombstone) probe.found = found;
  }
  return probe;
}

Result<void, StorageError> WriteTxn::read_current(const FoundValue& found, std::vector<std::uint8_t>& out) {
  if (found.type == ValueType::Overflow) {
    VIDU_ASSERT(found.bytes.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
    out = VIDU_TRY(read_overflow(load_le32(found.bytes.data()), load_le32(found.bytes.data() + 4)));
    return {};
  }
  // The read is charged to the budget before the copy, so a refused charge leaves out untouched.
  VIDU_TRY(charge_value_read(budget_, found.bytes.size()));
  out.assign(found.bytes.begin(), found.bytes.end());
  return {};
}

// Replaces the values of keys that exist; pairs must be sorted by key. New chains are staged
// first, the tree is then updated in one pass, and last the chains no longer referenced are freed.
Result<std::uint64_t, StorageError> WriteTxn::replace_batch(std::string_view name,
                                                            std::span<const std::pair<ByteView, ByteView>> pairs) {
  if (pairs.empty()) return std::uint64_t{0};
  VIDU_TRY(entry_check());
  VIDU_TRY(begin_tree_write(name));
  const CancelTokenRef cancel = cancel_;
  // Warm-up: load each leaf the batch touches once.
  for (std::size_t i = 0; i < pairs.size();) {
    VIDU_TRY(entry_check());
    const PageId leaf = VIDU_TRY(find_leaf(find_table_state(name)->root, pairs[i].first));
    const ConstPageSpan body = page_map_get(pages_, leaf)->span();
    const std::size_t n = Page::cell_count(body);
    ++i;
    if (n == 0) continue;
    // Sorted keys up to the leaf's last key need no descent of their own. With a last key of 40
    // and a batch of 10, 25, 40, 55, the descent for 10 covers three pairs and the next one starts
    // at 55.
    const ByteView last = leaf_cell_at(body, n - 1).key;
    while (i < pairs.size() && compare_keys(pairs[i].first, last) <= 0) ++i;
  }
  VIDU_TRY(entry_check());
  const std::size_t allocated_before = alloc_.allocated().size();
  // As long as staging has allocated no page, an error goes back plainly and the transaction stays
  // usable. After that the staged pages would be left without an owner, so the transaction is
  // poisoned, with an earlier poison kept in the limit case.
  auto fail = [&](StorageError e, bool limit) -> StorageError {
    if (alloc_.allocated().size() == allocated_before) return e;
    if (limit) {
      if (poison_ == kHealthy) poison_ = kPoisonFailed;
      return e;
    }
    return poison_with(std::move(e));
  };
  std::vector<StagedValue> staged;
  staged.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    if (is_cancelled(cancel)) return Err{fail(StorageError::interrupted(), false)};
    if (key.size() > kMaxKeySize) return Err{fail(StorageError::key_too_large(key.size(), kMaxKeySize), true)};
    if (value.size() > kMaxValueSize)
      return Err{fail(StorageError::value_too_large(value.size(), kMaxValueSize), true)};
    auto s = stage_overflow_chain(value);
    if (!s.ok()) return Err{fail(std::move(s).error(), false)};
    staged.push_back(*s);
  }
  std::vector<BatchEntry> batch;
  batch.reserve(pairs.size());
  // Built only after staged is full, because overflow entries view the references inside it;
  // staged must stay in place through the update.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const StagedValue& s = staged[i];
    batch.push_back(BatchEntry{pairs[i].first, s.type,
                               s.type == ValueType::Overflow ? ByteView(s.reference) : s.bytes});
  }
  std::vector<PageId> old_heads;
  std::vector<std::size_t> missing;
  TreePages tp = tree_pages();
  auto replaced = btree::update_sorted_batch(*find_table_state(name), tp, batch, old_heads, missing, cancel);
  if (!replaced.ok()) return Err{poison_with(std::move(replaced).error())};
  // Old chains are freed only once the update has succeeded, since until then cells may still
  // refer to them.
  for (PageId head : old_heads) VIDU_TRY(free_overflow_chain(head));
  // The indexes in missing count batch positions, which are the same in staged. Chains staged for
  // those keys never got a cell and are given back.
  for (std::size_t i : missing)
    if (staged[i].type == ValueType::Overflow) VIDU_TRY(free_overflow_chain(load_le32(staged[i].reference.data())));
  VIDU_TRY(finish_mutation(*replaced > 0));
  // Counts the pairs given, not the rows replaced: 3 pairs with 1 missing key return 3.
  return static_cast<std::uint64_t>(pairs.size());
}

// The memo holds one key per tree, so false means not remembered, not that the key is absent.
bool WriteTxn::key_known_present(std::string_view tree, ByteView key) const {
  auto it = present_keys_.find(tree);
  return it != present_keys_.end() && std::equal(it->second.begin(), it->second.end(), key.begin(), key.end());
}

// Overwrites the tree's previous key, reusing its buffer.
void WriteTxn::remember_present_key(std::string_view tree, ByteView key) {
  auto it = present_keys_.find(tree);
  if (it == present_keys_.end()) it = present_keys_.emplace(std::string(tree), std::vector<std::uint8_t>{}).first;
  it->second.assign(key.begin(), key.end());
}

}  // namespace viduvurar::storage
