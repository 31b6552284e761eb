// Keys and values in the write transaction: size limits, inline values and
// overflow chains, insert-if-absent, deletes with the leaf cache, point
// reads as the transaction sees them.
#include <fmt/format.h>

#include "storage/page/overflow.hpp"
#include "storage/txn/overflow.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::string_view kNodeIdKey = "__reduvez_node_id";

// Both limits are inclusive: a key of exactly kMaxKeySize bytes passes. insert and insert_or_get
// run this before begin_tree_write, so an oversized pair is refused with a plain error and does
// not poison the transaction.
Result<void, StorageError> check_limits(ByteView key, ByteView value) {
  if (key.size() > kMaxKeySize) return Err{StorageError::key_too_large(key.size(), kMaxKeySize)};
  if (value.size() > kMaxValueSize) return Err{StorageError::value_too_large(value.size(), kMaxValueSize)};
  return {};
}

// The index travels with the value because leaf_lookup turns it into the hint for the next
// operation on the same leaf.
struct FoundCell {
  std::size_t index;
  FoundValue value;
};

// leaf_find: the key's cell in leaf `leaf` (its page), using a position hint
// when it names this leaf, else the separators a descent found above it.
std::optional<FoundCell> leaf_find(const PageBuf& page, PageId leaf, ByteView key, std::optional<LookupHint> hint,
                                   const KeyBracket& bracket = KeyBracket{}) {
  const ConstPageSpan b = page.span();
  const std::size_t c = Page::cell_count(b);
  auto found_at = [&](std::size_t i) -> std::optional<FoundCell> {
    const LeafCell cell = leaf_cell_at(b, i);
    return FoundCell{i, FoundValue{cell.value_type, cell.value}};
  };
  // The whole leaf's search (the hint's neighbours ruled out or not).
  auto search = [&]() -> std::optional<FoundCell> {
    const LeafSearch at = leaf_search(b, key, bracket);
    if (!at.found) return std::nullopt;
    return found_at(at.index);
  };
  // A hint is only a guess: one for another leaf, or with an index past the current cell count,
  // falls back to the full search. So does a leaf of at most one cell, where a hint saves nothing.
  if (!hint || hint->leaf != leaf || hint->index >= c || c <= 1) return search();
  const std::size_t w = hint->index;
  const int at_w = compare_keys(key, leaf_cell_at(b, w).key);
  if (at_w == 0) return found_at(w);
  // Keys in a leaf are sorted, so two neighbours can prove absence. With w = 5, a key below cell 5
  // and above cell 4 lies in the gap between them and is not in the leaf. Only a key below both
  // needs the full search, unless w is 1 and no cell is left further down.
  if (at_w < 0) {
    if (w == 0) return std::nullopt;
    const int before = compare_keys(key, leaf_cell_at(b, w - 1).key);
    if (before == 0) return found_at(w - 1);
    if (before > 0 || w == 1) return std::nullopt;
    return search();
  }
  // The mirror case: a key above the last cell, or between cells w and w + 1, is absent without a
  // search.
  if (w + 1 == c) return std::nullopt;
  const int after = compare_keys(key, leaf_cell_at(b, w + 1).key);
  if (after == 0) return found_at(w + 1);
  if (after < 0) return std::nullopt;
  return search();
}

}  // namespace

// An empty optional means "append, no descent needed", not "key missing". Values too long to be
// stored inline always get a real location, since stage_inline_value accepts a missing one only
// when try_append can take the value.
Result<std::optional<LeafLocation>, StorageError> WriteTxn::locate_unless_append(TreeState& state,
                                                                                 ByteView key,
                                                                                 std::size_t value_len) {
  if (value_len <= kMaxInlineValueSize && state.append_path) {
    if (const PageBuf* leaf = page_map_get(pages_, state.append_leaf)) {
      const std::size_t n = Page::cell_count(leaf->span());
      // The comparison is strict. A key equal to the last one is a replacement and must be
      // located, while a key beyond it can go straight to the end of the append leaf.
      if (n > 0 && compare_keys(leaf_cell_at(leaf->span(), n - 1).key, key) < 0) {
        return std::optional<LeafLocation>();
      }
    }
  }
  LeafLocation loc = VIDU_TRY(locate(state.root, key));
  return std::optional<LeafLocation>(std::move(loc));
}

// Looks the key up in an already located leaf and remembers where it was. A null location yields
// no value, just as a missing key does.
Result<std::optional<FoundValue>, StorageError> WriteTxn::leaf_lookup(TreeState& state,
                                                                      LeafLocation* location, ByteView key) {
  if (location == nullptr) return std::optional<FoundValue>();
  const PageBuf* page = page_map_get(pages_, location->leaf);
  if (page == nullptr) return Err{StorageError::page_out_of_bounds(location->leaf)};
  const std::optional<FoundCell> found = leaf_find(*page, location->leaf, key, state.lookup_hint);
  if (!found) {
    // A miss leaves no cell to point at, so the old hint is dropped rather than kept for an
    // unrelated position.
    state.lookup_hint.reset();
    return std::optional<FoundValue>();
  }
  // The hint goes to two places: the tree state, for the next lookup, and the location, from which
  // stage_inline_value hands it to put_at_leaf.
  const LookupHint hint{location->leaf, static_cast<std::uint16_t>(found->index)};
  state.lookup_hint = hint;
  location->hint = hint;
  return std::optional<FoundValue>(found->value);
}

// Writes a long value into a chain of new pages and returns the 8-byte reference to store in the
// leaf; a short value comes back as Inline with no page touched. For a chain, `bytes` still holds
// the whole value, so callers must choose `reference` by looking at the type.
Result<StagedValue, StorageError> WriteTxn::stage_overflow_chain(ByteView value) {
  StagedValue staged{ValueType::Inline, value, {}};
  if (value.size() <= kMaxInlineValueSize) return staged;
  // Remembers the allocation count so that `fail` can tell the two cases apart: an error before
  // the first new page is returned as it is, while one after it poisons the transaction, because
  // pages have been taken that no leaf refers to.
  const std::size_t allocated_before = alloc_.allocated().size();
  auto fail = [&](StorageError e) -> StorageError {
    return alloc_.allocated().size() > allocated_before ? poison_with(std::move(e)) : e;
  };
  const std::size_t n = value.size();
  Blake3 hasher = overflow_digest_hasher(static_cast<std::uint32_t>(n));
  // Rounds up, so a value one byte longer than two full pages gives k = 3. The inline check above
  // ensures n > 0, hence at least one page.
  const std::size_t k = (n + kOverflowMaxData - 1) / kOverflowMaxData;
  std::vector<PageId> ids;
  ids.reserve(k);
  // All ids are taken before any page is written, because each page stores the id of its
  // successor.
  for (std::size_t i = 0; i < k; ++i) {
    if (is_cancelled(cancel_)) return Err{fail(StorageError::interrupted())};
    // Page id 0 marks the end of a chain in the link field, so it can't be given to a page of the
    // chain.
    auto id = alloc_.allocate_nonzero();
    if (!id.ok()) return Err{fail(std::move(id).error())};
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (is_cancelled(cancel_)) return Err{fail(StorageError::interrupted())};
    SharedPage page = new_page();
    const PageSpan body = page->span();
    Page::init_into(body, ids[i], PageType::Overflow, page_version_);
    const std::size_t from = kOverflowMaxData * i;
    // The last page takes the remainder: for two full pages plus one byte, i = 2 starts at 2 *
    // kOverflowMaxData and has length 1.
    const ByteView data = value.subspan(from, std::min(n, from + kOverflowMaxData) - from);
    overflow_set_data(body, data);
    Page::set_link(body, i + 1 < k ? ids[i + 1] : 0);
    hasher.update(data);
    // The head's checksum waits until the digest has been copied into it below; computed here, it
    // would no longer match the page.
    if (i != 0) Page::store_checksum(body);
    pages_.insert_or_assign(ids[i], std::move(page));
  }
  // The digest covers the length and the data of every page, so it is known only after the loop.
  // By then the head has been moved into pages_ and must be fetched again and made writable.
  SharedPage* head = pages_.find(ids[0]);
  VIDU_ASSERT(head != nullptr, "new overflow head is staged");
  const PayloadDigest digest = finish_payload_digest(hasher);
  const PageSpan head_body = page_make_mut(*head);
  std::copy(digest.begin(), digest.end(), head_body.begin() + kPageMerkleOffset);
  Page::store_checksum(head_body);
  staged.type = ValueType::Overflow;
  // Little-endian layout: head page id in bytes 0 to 3, value length in bytes 4 to 7. Each caller
  // of read_overflow decodes a stored reference in this order.
  store_le32(staged.reference.data(), ids[0]);
  store_le32(staged.reference.data() + 4, static_cast<std::uint32_t>(n));
  return staged;
}

// Puts the cell at the given location, or appends it when there is none. The append path must then
// still be as locate_unless_append saw it, which the assertion checks. An append can't replace a
// key, so its outcome reports an insertion and no old chain.
Result<PutOutcome, StorageError> WriteTxn::stage_inline_value(TreeState& state, ByteView key, ValueType type,
                                                              ByteView bytes,
                                                              std::optional<LeafLocation> location) {
  TreePages tp = tree_pages();
  if (location) {
    return btree::put_at_leaf(state, tp, key, type, bytes, std::move(location->path), location->leaf,
                              location->hint);
  }
  const bool handled = VIDU_TRY(btree::try_append(state, tp, key, type, bytes));
  VIDU_ASSERT(handled, "staging an inline value preserves the loaded append path");
  PutOutcome out;
  out.inserted = true;
  return out;
}

// The order matters: the new chain is written first, then the leaf cell is switched to it, and
// only then is the replaced chain freed, since its head is known only from the put's outcome.
// Returns true for a new key and false for a replaced value.
Result<bool, StorageError> WriteTxn::stage_value(std::string_view name, ByteView key, ByteView value,
                                                 std::optional<LeafLocation> location) {
  StagedValue staged = VIDU_TRY(stage_overflow_chain(value));
  const ByteView bytes = staged.type == ValueType::Overflow ? ByteView(staged.reference) : staged.bytes;
  TreeState* state = find_table_state(name);
  VIDU_ASSERT(state != nullptr, "no entry found for key");
  auto outcome = stage_inline_value(*state, key, staged.type, bytes, std::move(location));
  // From the put onwards the tree may be partly changed, so errors poison the transaction instead
  // of letting it continue.
  if (!outcome.ok()) return Err{poison_with(std::move(outcome).error())};
  if (outcome->old_overflow) {
    auto freed = free_page_chain(outcome->old_head);
    if (!freed.ok()) return Err{poison_with(std::move(freed).error())};
  }
  return outcome->inserted;
}

// Tries the append shortcut only. False means that nothing was stored and the caller must descend;
// it does not say that the key exists.
Result<bool, StorageError> WriteTxn::put_in_tree(TreeState& state, ByteView key, ByteView value) {
  if (value.size() > kMaxInlineValueSize) return false;
  TreePages tp = tree_pages();
  auto handled = btree::try_append(state, tp, key, ValueType::Inline, value);
  if (!handled.ok()) return Err{poison_with(std::move(handled).error())};
  return *handled;
}

// Stores the value whether or not the key is present; the result tells which it was. Ascending
// keys with short values are handled by the append shortcut and skip the descent, and the rest
// goes through locate and stage_value.
Result<bool, StorageError> WriteTxn::insert(std::string_view name, ByteView key, ByteView value,
                                            bool invalidate) {
  VIDU_TRY(entry_check());
  VIDU_TRY(check_limits(key, value));
  TreeState* state = VIDU_TRY(begin_tree_write(name, invalidate));
  bool inserted = false;
  const bool appended = VIDU_TRY(put_in_tree(*state, key, value));
  if (appended) {
    inserted = true;
  } else {
    LeafLocation loc = VIDU_TRY(locate(state->root, key));
    inserted = VIDU_TRY(stage_value(name, key, value, std::move(loc)));
  }
  VIDU_TRY(success_epilogue());
  return inserted;
}

// Stores the value only if the key is absent. An empty optional means it was inserted; otherwise
// the optional holds the value already there, which may itself be an empty vector.
Result<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::insert_or_get(std::string_view name,
                                                                                       ByteView key,
                                                                                       ByteView value) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  VIDU_TRY(entry_check());
  VIDU_TRY(check_limits(key, value));
  TreeState* state = VIDU_TRY(begin_tree_write(name));
  Out result;
  bool inserted = VIDU_TRY(put_in_tree(*state, key, value));
  if (!inserted) {
    LeafLocation loc = VIDU_TRY(locate(state->root, key));
    // The chain is written before it is known whether the key exists, because the tree call needs
    // the finished reference. If the key turns out to exist, the chain is given back below.
    StagedValue staged = VIDU_TRY(stage_overflow_chain(value));
    const ByteView bytes = staged.type == ValueType::Overflow ? ByteView(staged.reference) : staged.bytes;
    TreePages tp = tree_pages();
    auto existing = btree::insert_or_get(*state, tp, key, staged.type, bytes, std::move(loc.path), loc.leaf);
    if (!existing.ok()) return Err{poison_with(std::move(existing).error())};
    if (!existing->has_value()) {
      inserted = true;
    } else {
      if (staged.type == ValueType::Overflow) {
        // The unused chain is found through the reference just built, whose first four bytes are
        // its head.
        auto freed = free_page_chain(load_le32(staged.reference.data()));
        if (!freed.ok()) return Err{poison_with(std::move(freed).error())};
      }
      ExistingValue& old = **existing;
      if (old.type == ValueType::Overflow) {
        VIDU_ASSERT(old.bytes.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        auto full = read_overflow(load_le32(old.bytes.data()), load_le32(old.bytes.data() + 4));
        if (!full.ok()) return Err{poison_with(std::move(full).error())};
        result = std::move(*full);
      } else {
        // Inline bytes are charged to the read budget here. A value in a chain takes the other
        // branch, where read_overflow receives the same budget.
        auto charged = charge_value_read(budget_, old.bytes.size());
        if (!charged.ok()) return Err{poison_with(std::move(charged).error())};
        result = std::move(old.bytes);
      }
    }
  }
  // Finding an existing value is not counted as a mutation.
  if (inserted) ++mutations_;
  if (is_cancelled(cancel_)) {
    // A poison reason set earlier is kept; interruption is recorded only on a healthy transaction.
    if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
    return Err{StorageError::interrupted()};
  }
  return result;
}

// Tells whether the leaf of the previous delete can be used again. The key must lie between its
// first and last keys, both included. With keys 10 to 40, key 25 belongs to this leaf even if it
// is absent, but 45 might belong to the next one, so it needs a descent.
bool WriteTxn::last_leaf_covers(const TreeState& s, ByteView key) const {
  if (!s.last_path || pages_.empty()) return false;
  const PageBuf* page = page_map_get(pages_, s.last_leaf);
  // The page must still be in this transaction's map and still be a leaf; the remembered id alone
  // proves neither.
  if (page == nullptr || Page::page_type(page->span()) != static_cast<std::uint16_t>(PageType::Leaf)) return false;
  const ConstPageSpan b = page->span();
  const std::size_t n = Page::cell_count(b);
  return n > 0 && compare_keys(key, leaf_cell_at(b, 0).key) >= 0 && compare_keys(key, leaf_cell_at(b, n - 1).key) <= 0;
}

// Returns whether the key existed. Errors from the descent or the tree's delete all leave through
// `body`, so they are poisoned in one place.
Result<bool, StorageError> WriteTxn::delete_key(std::string_view name, ByteView key) {
  VIDU_TRY(entry_check());
  TreeState& s = *VIDU_TRY(begin_tree_write(name));
  TreePages tp = tree_pages();
  bool existed = false;
  std::optional<PageId> head;

  auto body = [&]() -> Result<void, StorageError> {
    // The leaf of the previous delete, when it is still this transaction's
    // leaf and its keys span `key`, saves the descent; the tree's delete
    // does the rest either way.
    TreePath hinted;
    TreePath* path = &scratch_path_;
    PageId leaf = kNoPage;
    if (last_leaf_covers(s, key)) {
      // The path is taken out of the state before the delete can change the tree, so a failure
      // leaves no outdated path behind. The reset is needed because a moved-from optional still
      // counts as holding a value.
      hinted = std::move(*s.last_path);
      s.last_path.reset();
      path = &hinted;
      leaf = s.last_leaf;
    } else {
      s.last_path.reset();
      leaf = VIDU_TRY(descend_to_leaf(s.root, key, scratch_path_));
    }
    const DeleteOutcome out = VIDU_TRY(btree::delete_at_leaf(s, tp, key, *path, leaf));
    existed = out.existed;
    head = out.overflow_head;
    return {};
  };
  auto done = body();
  if (!done.ok()) return Err{poison_with(std::move(done).error())};
  // The value's pages are released only after the leaf cell that referred to them is gone.
  if (head) VIDU_TRY(free_overflow_chain(*head));
  if (existed) ++mutations_;
  if (is_cancelled(cancel_)) {
    if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
    return Err{StorageError::interrupted()};
  }
  return existed;
}

// The first callback makes a page available and the second fetches it from pages_, so chains
// written earlier in this transaction can be read before commit.
Result<std::vector<std::uint8_t>, StorageError> WriteTxn::read_overflow(PageId head, std::uint32_t length) {
  return read_overflow_value([&](PageId id) { return ensure_page(id); },
                             [&](PageId id) { return page_map_get(pages_, id); }, head, length, cancel_,
                             budget_);
}

// Turns a leaf cell into bytes owned by the caller. A missing cell and a tombstone both give an
// empty optional.
Result<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::materialize_leaf_value(
    std::optional<FoundValue> value) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (!value) return Out();
  if (value->type == ValueType::Inline) {
    // Charged before the copy, so a read over budget allocates nothing.
    VIDU_TRY(charge_value_read(budget_, value->bytes.size()));
    return Out(std::vector<std::uint8_t>(value->bytes.begin(), value->bytes.end()));
  }
  if (value->type == ValueType::Overflow) {
    VIDU_ASSERT(value->bytes.size() >= kOverflowRefSize, "assertion failed: data.len() >= 8");
    std::vector<std::uint8_t> full =
        VIDU_TRY(read_overflow(load_le32(value->bytes.data()), load_le32(value->bytes.data() + 4)));
    return Out(std::move(full));
  }
  return Out();
}

Result<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::get(std::string_view name,
                                                                             ByteView key) {
  VIDU_TRY(entry_check());
  VIDU_TRY(ensure_table(name));
  const TreeState* state = find_table_state(name);
  VIDU_ASSERT(state != nullptr, "no entry found for key");
  KeyBracket bracket;
  const PageBuf* leaf = VIDU_TRY(find_leaf_page(state->root, key, bracket));
  // No hint is used here; the separators collected in `bracket` during the descent narrow the
  // search instead.
  const std::optional<FoundCell> found = leaf_find(*leaf, kNoPage, key, std::nullopt, bracket);
  std::optional<FoundValue> value;
  if (found) value = found->value;
  auto out = VIDU_TRY(materialize_leaf_value(value));
  // Checked again so that a transaction that became unusable during the read reports an error
  // rather than a value.
  VIDU_TRY(entry_check());
  return out;
}

// Lets a caller resolve the table name once and then pass the root to lookup_into for many keys.
// The id is a plain copy and does not follow the tree if a later write gives it another root.
Result<PageId, StorageError> WriteTxn::lookup_root(std::string_view name) {
  VIDU_TRY(entry_check());
  VIDU_TRY(ensure_table(name));
  const TreeState* state = find_table_state(name);
  VIDU_ASSERT(state != nullptr, "ensure_table installed the requested tree");
  return state->root;
}

// Like get, but reuses the capacity of `out` for inline values. When it returns false, `out` keeps
// its earlier contents, so callers must look at the result first.
Result<bool, StorageError> WriteTxn::lookup_into(PageId root, ByteView key, std::vector<std::uint8_t>& out) {
  VIDU_TRY(entry_check());
  KeyBracket bracket;
  const PageBuf* leaf = VIDU_TRY(find_leaf_page(root, key, bracket));
  const std::optional<FoundCell> found = leaf_find(*leaf, kNoPage, key, std::nullopt, bracket);
  if (!found || found->value.type == ValueType::Tombstone) return false;
  if (found->value.type == ValueType::Inline) {
    VIDU_TRY(charge_value_read(budget_, found->value.bytes.size()));
    out.assign(found->value.bytes.begin(), found->value.bytes.end());
    return true;
  }
  out = VIDU_TRY(materialize_leaf_value(found->value)).value_or(std::vector<std::uint8_t>());
  return true;
}

Result<void, StorageError> WriteTxn::refresh_tables(std::span<const std::string_view> names) {
  VIDU_TRY(entry_check());
  // Every table is loaded before any is marked, so a name that can't be opened fails the call with
  // no table half refreshed.
  for (std::string_view name : names) VIDU_TRY(ensure_table(name));
  for (std::string_view name : names) {
    if (auto it = opened_at_.find(name); it != opened_at_.end()) opened_at_.erase(it);
    directory_dirty_ = true;
    VIDU_TRY(success_epilogue());
  }
  // Set even when `names` is empty.
  rewrite_flag_ = true;
  return success_epilogue();
}

// Writes a fixed key straight into the default tree, without a table name. The eight bytes are
// stored inline, by appending if possible and otherwise by a descent.
Result<void, StorageError> WriteTxn::store_node_id(std::span<const std::uint8_t, 8> value) {
  VIDU_TRY(entry_check());
  const ByteView key = as_bytes(kNodeIdKey);
  auto write = [&]() -> Result<void, StorageError> {
    TreePages tp = tree_pages();
    const bool appended = VIDU_TRY(btree::try_append(default_state_, tp, key, ValueType::Inline, value));
    if (appended) return {};
    LeafLocation loc = VIDU_TRY(locate(default_state_.root, key));
    const PutOutcome out = VIDU_TRY(btree::put_at_leaf(default_state_, tp, key, ValueType::Inline, value,
                                                       std::move(loc.path), loc.leaf, {}));
    // If the key held a value in a chain, those pages are released once the new cell is in place.
    if (out.old_overflow) VIDU_TRY(free_page_chain(out.old_head));
    return {};
  };
  auto written = write();
  if (!written.ok()) return Err{poison_with(std::move(written).error())};
  return success_epilogue();
}

}  // namespace viduvurar::storage
