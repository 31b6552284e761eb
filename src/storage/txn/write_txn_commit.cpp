// The write transaction's end: the changed table records go into the table
// directory, then everything is handed to the manager's commit.
#include <algorithm>

#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

// Collects the name hashes of the tables this transaction has open or once opened, then counts the
// committed entries under other hashes, which the new slot has to carry over. With 3 open tables
// and 2 carried entries, 5 is compared with the limit; a sum equal to the limit does not fit.
Result<bool, StorageError> WriteTxn::tables_fit_slot() {
  NameHashList hashes;
  hashes.reserve(tables_.size() + opened_at_.size());
  for (const auto& [name, state] : tables_) {
    VIDU_TRY(entry_check());
    hashes.add(named_table_hash(name));
  }
  // A table opened here and then dropped or renamed is gone from tables_ but still in opened_at_,
  // so its committed entry is not counted as carried.
  for (const auto& [name, where] : opened_at_) {
    VIDU_TRY(entry_check());
    hashes.add(named_table_hash(name));
  }
  hashes.finish();
  if (committed_->named_tables.empty()) return tables_.size() < kLegacySlotMaxTables;
  VIDU_TRY(poison_error());
  std::size_t carried = 0;
  const bool legacy = committed_->slot_format == SlotFormat::Legacy;
  for (const NamedTableEntry& e : committed_->named_tables) {
    VIDU_TRY(test_cancel());
    if (hashes.contains(e.name_hash)) continue;
    // The first entry under a hash decides for its duplicates. It is found at least as e itself,
    // so the pointer is not null.
    const NamedTableEntry* first = first_named_entry(committed_->named_tables, e.name_hash);
    if (legacy || (first->raw_count & kNamedTableCountFlag) != 0) ++carried;
  }
  return tables_.size() + carried < kLegacySlotMaxTables;
}

Result<void, StorageError> WriteTxn::write_directory_record(std::string_view name, ByteView record) {
  VIDU_TRY(entry_check());
  TreeState& dir = directory_state();
  const ByteView key = as_bytes(name);
  // path_to_leaf below works from the page map, so the pages on the way to the key are brought in
  // first.
  VIDU_TRY(find_leaf(dir.root, key));
  TreePages tp = tree_pages();
  if (dir.append_path && !pages_.contains(dir.append_leaf)) {
    return Err{StorageError::page_out_of_bounds(dir.append_leaf)};
  }
  const bool appended = VIDU_TRY(btree::try_append(dir, tp, key, ValueType::Inline, record));
  if (appended) return {};
  // The cached append path is dropped before the general insert, which may change the pages it
  // names.
  dir.append_path.reset();
  LeafLocation loc = VIDU_TRY(path_to_leaf(pages_, dir.root, dir.depth, key));
  VIDU_TRY(btree::put_at_leaf(dir, tp, key, ValueType::Inline, record, std::move(loc.path), loc.leaf, {}));
  return {};
}

Result<PageId, StorageError> WriteTxn::commit_directory(std::unordered_set<std::uint32_t>& changed_hashes) {
  if (!directory_dirty_ && tables_.empty()) return committed_->directory_root;
  // With sync off, records may stay behind the trees as long as no depth changed and the tables
  // fit the slot: ensure_table prefers the slot's root and count to the directory's.
  if (!directory_dirty_ && manager_->sync_mode() == SyncMode::Off) {
    bool same_depths = true;
    for (const auto& [name, state] : tables_) {
      VIDU_TRY(test_cancel());
      auto it = opened_at_.find(name);
      if (it == opened_at_.end() || it->second.depth != state.depth) {
        same_depths = false;
        break;
      }
    }
    if (same_depths) {
      const bool fits = VIDU_TRY(tables_fit_slot());
      if (fits) return committed_->directory_root;
    }
  }
  VIDU_TRY(load_directory());
  std::vector<std::pair<std::string, std::array<std::uint8_t, kTableRecordSize>>> changed;
  for (const auto& [name, state] : tables_) {
    VIDU_TRY(entry_check());
    auto it = opened_at_.find(name);
    // A table still at the root and depth it was opened with needs no new record. One created here
    // has no opened_at_ entry and gets its first record now.
    if (it != opened_at_.end() && it->second.root == state.root && it->second.depth == state.depth) continue;
    changed.emplace_back(name, TableRecord{state.root, state.entry_count, state.depth, 0}.encode());
  }
  if (changed.empty()) return directory_state().root;
  // Names in key order take the directory's append path when they are new.
  std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
    return compare_keys(as_bytes(a.first), as_bytes(b.first)) < 0;
  });
  for (const auto& [name, record] : changed) VIDU_TRY(write_directory_record(name, record));
  VIDU_TRY(entry_check());
  // The hashes are handed out after the last record is written, so a failed write leaves the
  // caller's set as it was.
  for (const auto& [name, record] : changed) {
    VIDU_TRY(entry_check());
    changed_hashes.insert(named_table_hash(name));
  }
  return directory_state().root;
}

Result<std::uint64_t, StorageError> WriteTxn::commit() {
  if (manager_ == nullptr) return Err{StorageError::no_write_transaction()};
  // The lambda lets a failing VIDU_TRY return early and still reach release() below; finished_ is
  // set only after the manager's commit has succeeded.
  auto result = [&]() -> Result<std::uint64_t, StorageError> {
    VIDU_TRY(entry_check());
    std::unordered_set<std::uint32_t> changed_hashes;
    const PageId directory_root = VIDU_TRY(commit_directory(changed_hashes));
    VIDU_TRY(test_cancel());
    const std::uint64_t generation = VIDU_TRY(manager_->commit(*this, directory_root, changed_hashes));
    finished_ = true;
    return generation;
  }();
  release();
  return result;
}

}  // namespace viduvurar::storage
