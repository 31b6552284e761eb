/*
 * Lists the named tables of a database as one read snapshot sees them, each with a state for
 * reading its pages. The directory tree is walked first to collect names and recorded roots; then
 * each root is checked against the commit slot, which may hold a newer one. Structural damage, a
 * repeated name or two names with the same hash fail the whole listing, so no partial list is
 * returned.
 */
#include "replication/table_list.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "common/bytes.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::replication {

namespace {

using storage::StorageError;

// The exact size of a directory value; any other size counts as corruption. Only the first four
// bytes, the little-endian root page, are used here.
constexpr std::size_t kCatalogRecordSize = 20;

struct CatalogEntry {
  std::string name;
  std::uint32_t root;
};

// Every live record of the directory tree, depth first from its root.
Result<std::vector<CatalogEntry>, StorageError> walk_directory(TableSyncState& reader, std::uint32_t root,
                                                               const CancelTokenRef& cancel) {
  std::vector<CatalogEntry> entries;
  std::vector<std::uint32_t> stack{root};
  std::unordered_set<std::uint32_t> seen;
  while (!stack.empty()) {
    // Checked for every page, so a large directory can be interrupted midway.
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    const std::uint32_t page = stack.back();
    stack.pop_back();
    // In a sound tree each page is reached once. A second visit means a cycle or a shared child,
    // and without this test a cycle would keep the loop running forever.
    if (!seen.insert(page).second) return Err{StorageError::database_corrupted()};
    const storage::PageBody body = VIDU_TRY(reader.read_page(page));
    const storage::ConstPageSpan span(body);
    const std::uint16_t type = storage::Page::page_type(span);
    if (type == static_cast<std::uint16_t>(storage::PageType::Branch)) {
      auto cells = storage::BranchNode::decode(span);
      if (!cells.ok()) return Err{StorageError::database_corrupted()};
      for (const storage::BranchCell& cell : *cells) stack.push_back(cell.child);
      // A branch has one more child than it has cells, held in the page's link. It is pushed last
      // and so visited first, which is why the entries do not come out in key order.
      stack.push_back(storage::Page::link(span));
    } else if (type == static_cast<std::uint16_t>(storage::PageType::Leaf)) {
      auto cells = storage::LeafNode::decode(span);
      if (!cells.ok()) return Err{StorageError::database_corrupted()};
      for (const storage::LeafEntry& cell : *cells) {
        // A tombstone marks a deleted table, so it is skipped before the checks on type and size.
        if (cell.value_type == static_cast<std::uint8_t>(storage::ValueType::Tombstone)) continue;
        if (cell.value_type != static_cast<std::uint8_t>(storage::ValueType::Inline))
          return Err{StorageError::database_corrupted()};
        if (cell.value.size() != kCatalogRecordSize) return Err{StorageError::database_corrupted()};
        entries.push_back(CatalogEntry{std::string(as_chars(cell.key)), load_le32(cell.value.data())});
      }
    } else {
      return Err{StorageError::invalid_page_type(type, page)};
    }
  }
  return entries;
}

}  // namespace

Result<SyncTableList, StorageError> list_sync_tables(storage::TxnManager& manager, CancelTokenRef cancel) {
  auto snapshot = std::make_shared<storage::ReadTxn>(manager.begin_read());
  snapshot->set_cancel(cancel);
  if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
  const storage::CommitSlot& slot = snapshot->snapshot();
  const bool digests_kept = slot.merkle_scheme == 1;
  SyncTableList list;
  // Set before the early return, so a database without a directory still gives a generation that
  // patches can be checked against.
  list.generation = snapshot->generation();
  if (slot.directory_root == storage::kNoPage) return list;

  // A reader over the snapshot for the directory's own pages.
  TableSyncState directory(snapshot, slot.directory_root, PageDigestBytes{}, false);
  const std::vector<CatalogEntry> entries = VIDU_TRY(walk_directory(directory, slot.directory_root, cancel));

  // Both containers hold views into the strings of `entries`, which is const and outlives them.
  std::unordered_set<std::string_view> names;
  std::unordered_map<std::uint32_t, std::string_view> hashes;
  names.reserve(entries.size());
  hashes.reserve(entries.size());
  list.tables.reserve(entries.size());
  for (const CatalogEntry& entry : entries) {
    // Runs before the hash test: a repeated name also repeats its hash and would otherwise be
    // reported as a collision.
    if (!names.insert(entry.name).second) return Err{StorageError::database_corrupted()};
    const std::uint32_t hash = storage::named_table_hash(entry.name);
    const auto [at, fresh] = hashes.emplace(hash, entry.name);
    if (!fresh) {
      return Err{StorageError::named_table_hash_collision(storage::display_name(entry.name),
                                                          storage::display_name(at->second), hash)};
    }
    std::uint32_t root = entry.root;
    // The commit slot's entry, when it locates the table, is newer than the record.
    for (const storage::NamedTableEntry& named : slot.named_tables) {
      // An entry with root 0 and depth 0 does not locate the table, so the root from the directory
      // record stands.
      if (named.name_hash != hash || (named.root == 0 && named.depth == 0)) continue;
      const std::optional<storage::NamedTableRoot> found =
          storage::find_named_table_root(slot.named_tables, entry.name);
      if (!found) return Err{StorageError::database_corrupted()};
      root = found->root;
      break;
    }
    // Stays all zero when the commit keeps no digests.
    PageDigestBytes digest{};
    if (digests_kept) {
      const storage::PageBody body = VIDU_TRY(directory.read_page(root));
      digest = page_body_digest(body, true);
    }
    // Every table is given the same snapshot, so all listed roots belong to one commit.
    list.tables.push_back(
        SyncTable{entry.name, std::make_shared<TableSyncState>(snapshot, root, digest, digests_kept)});
  }
  return list;
}

// Returns the first match as a pointer into `tables`, valid only while that vector is left
// unchanged; null when no name is reserved.
const SyncTable* find_reserved_table(const std::vector<SyncTable>& tables) noexcept {
  for (const SyncTable& t : tables)
    if (is_reserved_table_name(t.name)) return &t;
  return nullptr;
}

std::string reserved_table_refusal(std::string_view name) {
  return fmt::format("all-table sync does not support reserved table '{}'", storage::display_name(name));
}

}  // namespace viduvurar::replication
