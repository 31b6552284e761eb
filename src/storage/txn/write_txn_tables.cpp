// Named tables inside the write transaction: the lazily loaded table
// directory, opening, creating, dropping, renaming and clearing tables, and
// the name-hash collision check.
#include <fmt/format.h>

#include "storage/txn/drop_if_present.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

// Makes a table name printable for error messages: valid UTF-8 is copied and a broken sequence
// becomes one U+FFFD. The bytes 41 FF 42 give A, the replacement character, B.
std::string display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF. These and
    // stray continuation bytes keep len at 0 and count as broken.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    // A sequence cut off by the end of the name fails here, which also keeps the loop below from
    // reading past the end.
    bool ok = len != 0 && i + len <= n;
    // Takes the payload bits of the lead byte; each continuation byte adds six more. C3 A9 starts
    // with 0x03 and ends as 0xE9.
    std::uint32_t cp = len == 2 ? c & 0x1F : (len == 3 ? c & 0x0F : c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. E0 80 80 decodes to 0,
    // below the 0x800 a three-byte form must reach, and F4 90 80 80 gives 0x110000.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(name.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
      // Skip the continuation bytes of this broken sequence.
      while (i < n && (s[i] & 0xC0) == 0x80 && len > 1) {
        // At most len - 1 continuation bytes go with the broken lead, so E2 82 41 gives one
        // replacement character and then A, not two replacements.
        ++i;
        --len;
      }
    }
  }
  return out;
}

// Notes a directory name under its hash and keeps the first colliding pair for that hash. If a, b
// and c share a hash, the pair is a and b, and c changes nothing; the same name seen twice is no
// collision.
void record_directory_name(std::string_view key, std::unordered_map<std::uint32_t, std::string>& first,
                           CollisionIndex& pairs) {
  const std::uint32_t h = named_table_hash(key);
  auto it = first.find(h);
  if (it == first.end()) {
    first.emplace(h, std::string(key));
    return;
  }
  if (it->second == key || pairs.contains(h)) return;
  pairs.emplace(h, std::pair{it->second, std::string(key)});
}

// Does nothing once directory_ is set. Otherwise it finds the committed directory's depth and live
// entry count, and sets directory_ only at the end, so a failed load can be started again.
Result<void, StorageError> WriteTxn::load_directory() {
  if (directory_) return {};
  const PageId root = committed_->directory_root;
  // Without a committed directory an empty leaf takes its place. The dirty flag keeps
  // commit_directory from returning the old root, which is kNoPage.
  if (root == kNoPage) {
    const PageId fresh = VIDU_TRY(new_empty_leaf());
    directory_ = TreeState::at(fresh, 1, 0);
    directory_dirty_ = true;
    return {};
  }
  VIDU_TRY(find_leaf(root, ByteView()));
  // Depth of the left-most path, with Brent's guard against a looping chain.
  std::uint32_t depth = 1;
  {
    PageId current = root;
    BrentGuard guard(root);
    for (;;) {
      VIDU_TRY(entry_check());
      VIDU_TRY(ensure_page(current));
      const ConstPageSpan b = page_map_get(pages_, current)->span();
      if (VIDU_TRY(node_is_leaf(b, current))) break;
      // Depth counts the leaf level, so a lone leaf is 1 and a branch over leaves is 2. The bound
      // keeps the later cast to 16 bits exact.
      if (++depth > 0xFFFF) return Err{StorageError::database_corrupted()};
      current = branch_child_at(b, 0);
      if (!guard.step(current)) return Err{StorageError::database_corrupted()};
    }
  }
  // Entries: a walk of the whole directory (tombstones count as absent).
  std::uint64_t entries = 0;
  auto count_leaf = [&](ConstPageSpan b) {
    for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
      if (leaf_cell_at(b, i).value_type != ValueType::Tombstone) ++entries;
    }
  };
  if (depth == 1) {
    // The root is the one leaf (the depth walk above loaded and checked it):
    // the walk is that page, and needs no stack or visited set, which every
    // write transaction that opens a table would otherwise allocate.
    VIDU_TRY(entry_check());
    count_leaf(page_map_get(pages_, root)->span());
    directory_ = TreeState::at(root, 1, entries);
    return {};
  }
  std::vector<PageId> stack{root};
  PageSet visited;
  while (!stack.empty()) {
    const PageId w = stack.back();
    stack.pop_back();
    VIDU_TRY(entry_check());
    // page_set_insert returns true for a page already visited. In a sound tree no page is reached
    // twice, so this also ends a walk through a cycle.
    if (page_set_insert(visited, w)) return Err{StorageError::database_corrupted()};
    VIDU_TRY(ensure_page(w));
    const ConstPageSpan b = page_map_get(pages_, w)->span();
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      count_leaf(b);
    } else if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      push_children(stack, b);
    } else {
      return Err{StorageError::invalid_page_type(type, w)};
    }
  }
  directory_ = TreeState::at(root, static_cast<std::uint16_t>(depth), entries);
  return {};
}

// Needs the directory loaded and a find_leaf for the same name before it, because it reads from
// the page map. The value is returned as a copy, and a tombstone is returned as found, so callers
// must test the type.
Result<std::optional<std::pair<ValueType, std::vector<std::uint8_t>>>, StorageError>
WriteTxn::directory_lookup(std::string_view name) {
  using Out = std::optional<std::pair<ValueType, std::vector<std::uint8_t>>>;
  const ByteView key = as_bytes(name);
  const LeafLocation loc =
      VIDU_TRY(path_to_leaf(pages_, directory_state().root, directory_state().depth, key));
  const ConstPageSpan b = page_map_get(pages_, loc.leaf)->span();
  const LeafSearch at = leaf_search(b, key);
  if (!at.found) return Out();
  const LeafCell cell = leaf_cell_at(b, at.index);
  return Out(std::pair{cell.value_type, std::vector<std::uint8_t>(cell.value.begin(), cell.value.end())});
}

// Fails when a different name with the same hash is in use. The rename passes its old name as
// other, since that name is about to go and may share the hash.
Result<void, StorageError> WriteTxn::check_name_collision(std::string_view name,
                                                          std::optional<std::string_view> other) {
  const std::uint32_t h = named_table_hash(name);
  auto collides = [&](std::string_view n) {
    return n != name && (!other || n != *other) && named_table_hash(n) == h;
  };
  // Tables created in this transaction have no directory record before commit, so the open tables
  // are searched as well as the directory.
  for (const auto& [n, state] : tables_) {
    VIDU_TRY(entry_check());
    if (collides(n)) {
      return Err{StorageError::named_table_hash_collision(display_name(name), display_name(n), h)};
    }
  }
  VIDU_TRY(load_directory());
  // The cursor below reads through the page map, so the directory's pages are brought in first.
  VIDU_TRY(collect_subtree_pages(directory_state().root));
  MapPageSource source{pages_};
  Cursor cursor = VIDU_TRY(Cursor::seek(source, directory_state().root, ByteView()));
  while (cursor.on_cell) {
    VIDU_TRY(entry_check());
    const LeafCell cell = leaf_cell_at(source.get(cursor.leaf)->span(), cursor.index);
    if (cell.value_type != ValueType::Tombstone && collides(as_text(cell.key))) {
      return Err{
          StorageError::named_table_hash_collision(display_name(name), display_name(as_text(cell.key)), h)};
    }
    VIDU_TRY(cursor.next(source));
  }
  return {};
}

Result<TableEntry, StorageError> WriteTxn::directory_record(std::string_view name) {
  // An unchanged directory is the committed one, whose resolutions the
  // readers of that commit share: a name found there needs no descent.
  const bool committed_directory = !directory_dirty_ && shared_tables_ != nullptr;
  if (committed_directory) {
    if (std::optional<TableEntry> cached = shared_tables_->get(name)) return *cached;
  }
  VIDU_TRY(load_directory());
  VIDU_TRY(find_leaf(directory_state().root, as_bytes(name)));
  const auto found = VIDU_TRY(directory_lookup(name));
  if (!found || found->first == ValueType::Tombstone)
    return Err{StorageError::table_not_found(display_name(name))};
  // A table record is stored inline with a fixed size; anything else under the name is corruption
  // and must not reach decode.
  if (found->first != ValueType::Inline || found->second.size() != kTableRecordSize) {
    return Err{StorageError::database_corrupted()};
  }
  const TableRecord record = TableRecord::decode(found->second.data());
  const TableEntry entry{record.entry_count, record.root, record.depth, record.reserved};
  // Only records of the unchanged directory are shared. One read after a create, drop or rename
  // would show readers uncommitted state.
  if (committed_directory) shared_tables_->insert(name, entry);
  return entry;
}

// Opens a table by installing its TreeState in tables_; a table already open keeps its state and
// its uncommitted changes.
Result<void, StorageError> WriteTxn::ensure_table(std::string_view name) {
  VIDU_TRY(entry_check());
  if (tables_.contains(name)) return {};
  const TableEntry record = VIDU_TRY(directory_record(name));
  // The slot entry below is looked up by hash alone, so a collision has to be ruled out before its
  // root is taken for this table.
  VIDU_TRY(manager_->find_name_collision(name, cancel_));
  PageId root = record.root;
  std::uint16_t depth = record.depth;
  std::uint64_t count = record.entry_count;
  // The slot entry may be newer than the directory record. A directory root of 12 with count 100
  // and an entry of root 40, depth 2, count 130 open the table at 40, 2 and 130. An entry with
  // root and depth both 0 replaces just the count.
  if (const NamedTableEntry* e = first_named_entry(committed_->named_tables, named_table_hash(name))) {
    if (e->root != 0 || e->depth != 0) {
      root = e->root;
      depth = e->depth;
    }
    count = e->count();
  }
  // Keeps the root and depth as opened, which commit_directory later compares with the current
  // ones to find the changed tables.
  opened_at_.insert_or_assign(std::string(name), OpenedAt{root, depth});
  tables_.insert_or_assign(std::string(name), TreeState::at(root, depth, count));
  return entry_check();
}

// Installs the new table in tables_ with an empty leaf as its tree; its directory record is
// written at commit. A name whose record is a tombstone may be created again.
Result<void, StorageError> WriteTxn::create_table(std::string_view name) {
  VIDU_TRY(entry_check());
  // The name is the table's key in the directory tree.
  if (name.size() > kMaxKeySize) return Err{StorageError::key_too_large(name.size(), kMaxKeySize)};
  name_cache_.clear();
  VIDU_TRY(load_directory());
  if (tables_.contains(name)) return Err{StorageError::table_already_exists(display_name(name))};
  VIDU_TRY(find_leaf(directory_state().root, as_bytes(name)));
  const auto found = VIDU_TRY(directory_lookup(name));
  if (found && found->first != ValueType::Tombstone) {
    return Err{StorageError::table_already_exists(display_name(name))};
  }
  VIDU_TRY(check_name_collision(name, std::nullopt));
  const PageId root = VIDU_TRY(new_empty_leaf());
  tables_.insert_or_assign(std::string(name), TreeState::at(root, 1, 0));
  // Without the flag, commit could keep the committed directory and directory_record could go on
  // answering from the shared resolutions.
  directory_dirty_ = true;
  return success_epilogue();
}

Result<void, StorageError> WriteTxn::drop_table(std::string_view name) {
  VIDU_TRY(entry_check());
  const PageId root = VIDU_TRY(begin_tree_write(name))->root;
  // The directory and the path to the name are loaded before free_tree, so a failed read here
  // leaves the table whole.
  VIDU_TRY(load_directory());
  VIDU_TRY(find_leaf(directory_state().root, as_bytes(name)));
  VIDU_TRY(free_tree(root));
  tables_.erase(tables_.find(name));
  TreePages tp = tree_pages();
  auto removed = btree::delete_key(directory_state(), tp, as_bytes(name));
  // The table's pages are already freed and its state erased, so a failure here can't be undone
  // and poisons the transaction.
  if (!removed.ok()) return Err{poison_with(std::move(removed).error())};
  directory_dirty_ = true;
  return success_epilogue();
}

// Returns false for a missing table instead of an error, and leaves the removal itself to
// drop_table.
Result<bool, StorageError> drop_table_if_present(WriteTxn& txn, std::string_view name) {
  VIDU_TRY(txn.entry_check());
  if (txn.find_table_state(name) == nullptr) {
    const bool committed_directory = !txn.directory_dirty_;
    // A repeated drop of the same missing table is answered without a descent. The remembered name
    // holds only while the directory is unchanged, as a later create or rename could bring that
    // table into being.
    if (committed_directory && txn.absent_table_ == name) return false;
    VIDU_TRY(txn.load_directory());
    VIDU_TRY(txn.find_leaf(txn.directory()->root, as_bytes(name)));
    const auto found = VIDU_TRY(txn.directory_lookup(name));
    if (!found || found->first == ValueType::Tombstone) {
      if (committed_directory) txn.absent_table_.emplace(name);
      return false;
    }
  }
  VIDU_TRY(txn.drop_table(name));
  return true;
}

// Moves the open state to the new name without touching the table's own pages. The old directory
// record is deleted here, and the new one is left to commit_directory. Renaming a table to itself
// fails as already existing, because from is open by then.
Result<void, StorageError> WriteTxn::rename_table(std::string_view from, std::string_view to) {
  VIDU_TRY(entry_check());
  if (to.size() > kMaxKeySize) return Err{StorageError::key_too_large(to.size(), kMaxKeySize)};
  name_cache_.clear();
  // The memo is keyed by table name, so after the rename a kept key could speak for the wrong
  // tree.
  forget_present_key(from);
  forget_present_key(to);
  VIDU_TRY(ensure_table(from));
  if (tables_.contains(to)) return Err{StorageError::table_already_exists(display_name(to))};
  VIDU_TRY(load_directory());
  VIDU_TRY(find_leaf(directory_state().root, as_bytes(to)));
  const auto found = VIDU_TRY(directory_lookup(to));
  if (found && found->first != ValueType::Tombstone)
    return Err{StorageError::table_already_exists(display_name(to))};
  VIDU_TRY(check_name_collision(to, from));
  // Loads the path that delete_key will walk while tables_ is still unchanged, so a failed read
  // leaves the old name in place.
  VIDU_TRY(find_leaf(directory_state().root, as_bytes(from)));
  auto it = tables_.find(from);
  // The state is moved out before the erase, which destroys the element it refers to.
  TreeState state = std::move(it->second);
  tables_.erase(it);
  tables_.insert_or_assign(std::string(to), std::move(state));
  TreePages tp = tree_pages();
  auto removed = btree::delete_key(directory_state(), tp, as_bytes(from));
  if (!removed.ok()) return Err{poison_with(std::move(removed).error())};
  directory_dirty_ = true;
  return success_epilogue();
}

// Frees the whole tree and starts again from an empty leaf, returning the number of entries there
// were. The state is copied first because the one in tables_ is replaced before the count is
// returned.
Result<std::uint64_t, StorageError> WriteTxn::clear_table(std::string_view name) {
  VIDU_TRY(entry_check());
  const TreeState old = *VIDU_TRY(begin_tree_write(name));
  VIDU_TRY(free_tree(old.root));
  auto root = new_empty_leaf();
  // The old tree is freed but tables_ still names its root, so the transaction must not go on.
  if (!root.ok()) return Err{poison_with(std::move(root).error())};
  tables_.insert_or_assign(std::string(name), TreeState::at(*root, 1, 0));
  VIDU_TRY(success_epilogue());
  return old.entry_count;
}

// The pointer leads to the transaction's live state and must not be kept across a drop or rename,
// which erases that state.
Result<TreeState*, StorageError> WriteTxn::checked_table_state(std::string_view name) {
  VIDU_TRY(entry_check());
  VIDU_TRY(ensure_table(name));
  TreeState* state = find_table_state(name);
  VIDU_ASSERT(state != nullptr, "ensure_table installed the requested tree");
  return state;
}

// Read from the open state without walking the tree, so it includes this transaction's uncommitted
// changes.
Result<std::uint64_t, StorageError> WriteTxn::table_entry_count(std::string_view name) {
  VIDU_TRY(entry_check());
  VIDU_TRY(ensure_table(name));
  VIDU_TRY(entry_check());
  return find_table_state(name)->entry_count;
}

// Gives the current root and the transaction id stamped on that page.
Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> WriteTxn::table_root(
    std::string_view name) {
  using Out = std::optional<std::pair<PageId, std::uint64_t>>;
  VIDU_TRY(entry_check());
  auto opened = ensure_table(name);
  if (!opened.ok()) {
    // Only a missing table becomes an empty result; corruption, cancellation and other errors are
    // passed on.
    if (opened.error().is(StorageError::Kind::TableNotFound)) return Out();
    return Err{std::move(opened).error()};
  }
  const TreeState* state = find_table_state(name);
  VIDU_ASSERT(state != nullptr, "ensure_table installed the requested tree");
  const PageId root = state->root;
  // An opened table's root need not be in the page map yet, and the lookup below relies on it.
  VIDU_TRY(ensure_page(root));
  VIDU_TRY(entry_check());
  return Out(std::pair{root, Page::txn_id(page_map_get(pages_, root)->span())});
}

}  // namespace viduvurar::storage
