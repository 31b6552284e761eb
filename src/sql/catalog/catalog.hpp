// Catalog: one connection's schema cache. It holds every table, view,
// trigger and materialized-view definition read from the four catalog trees
// ("_schema", "_views", "_triggers", "_matviews"), the registered system
// tables, and per-connection bookkeeping kept beside the definitions (TEMP
// table aliases, trigger transition tables, the tables written by the open
// write transaction, a reference to the database's StateRegistry).
//
// Replacement, never mutation in bulk: `reload_catalog` and `load_catalog`
// build a complete new catalog before anything of the old one changes; a
// failed load leaves the old catalog exactly as it was. `generation` rises on
// every replacement and every local change of a definition and is never
// lowered; cached statements and plans are valid only under the generation
// they were made with.
//
// Up-to-date test (before every statement): the catalog is current when it
// was read from the same transaction manager, its last validation was
// successful (`load_state` 1), nothing changed locally since
// (`generation == loaded_generation`) and no commit happened since
// (`loaded_commit_count` equals the transaction's commit counter). Otherwise
// the four tree roots are fingerprinted (root page and the transaction id
// stamped in it; copy-on-write makes every change visible there) and the
// trees are read again only when a fingerprint differs.
//
// Maps are hash maps over owned byte-string keys with the standard library's
// fixed string hash; nothing depends on their iteration order beyond "the
// first in map order" where a rule says so. A catalog belongs to one
// connection and is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/db/database.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

// Hash maps over owned names, looked up by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// State of one catalog tree's root when the catalog was validated.
struct CatalogTreeFingerprint {
  bool present = false;
  std::uint32_t root_page = 0;
  std::uint64_t root_txn_id = 0;
  friend bool operator==(const CatalogTreeFingerprint& a, const CatalogTreeFingerprint& b) noexcept {
    if (!a.present || !b.present) return a.present == b.present;
    return a.root_page == b.root_page && a.root_txn_id == b.root_txn_id;
  }
};
// "_schema", "_views", "_triggers", "_matviews", in this order.
using CatalogFingerprints = std::array<CatalogTreeFingerprint, 4>;
inline constexpr std::array<std::string_view, 4> kCatalogTrees = {kSchemaTree, kViewsTree, kTriggersTree,
                                                                  kMatviewsTree};

// Defined with the system tables; the catalog only holds the entries.
struct SystemTableEntry;
using SystemTableEntries = NameMap<std::shared_ptr<const SystemTableEntry>>;

// The foreign-key code's per-connection cache (referenced table -> the
// (child table, position of the foreign key in its list) pairs that reference
// it), valid while `generation` equals the catalog's.
struct FkChildrenCache {
  std::uint64_t generation = 0;
  std::optional<NameMap<std::vector<std::pair<std::string, std::size_t>>>> children;
};

inline constexpr std::uint64_t kLoadValidated = 1;
inline constexpr std::uint64_t kLoadMustRebuild = 2;

class Catalog {
 public:
  // Identity of the transaction manager the definitions were read from.
  const storage::TxnManager* source_manager = nullptr;
  std::optional<CatalogFingerprints> tree_fingerprints;
  std::uint64_t load_state = 0;
  std::uint64_t loaded_commit_count = 0;
  std::uint64_t loaded_generation = 0;

  // Notes of the schema validation (validation.hpp); recomputed whenever
  // `tables` changes.
  std::optional<std::string> volatile_expression_note;
  std::optional<std::string> primary_key_index_note;
  std::optional<std::string> constraint_index_note;

  NameMap<sql::TableSchema> tables;  // key: the stored name (lower-cased by CREATE TABLE)
  NameMap<ViewDefinition> views;     // key: the stored view name
  SystemTableEntries system_table_entries;
  NameMap<std::vector<TriggerDefinition>> triggers;  // key: lower-cased subject table; sorted by name
  NameMap<MatviewDefinition> matviews;               // key: lower-cased view name
  NameMap<std::string> table_aliases;                // TEMP tables: user name -> "__temp_" table
  std::shared_ptr<StateRegistry> state_registry;
  // Transition tables of running statement triggers; borrowed, never owned.
  NameMap<const sql::TableSchema*> transition_tables;
  std::uint64_t generation = 0;

  // Tables written by the open write transaction (sql_commit.hpp).
  NameSet written_tables;
  NameMap<std::int64_t> appended_tables;

  FkChildrenCache fk_children_cache;
};

// The copy taken before a statement that may have to be undone. It holds no
// notes (recomputed on install), no system tables, no transition tables and
// no foreign-key cache (those stay with the catalog).
struct CatalogSnapshot {
  const storage::TxnManager* source_manager = nullptr;
  std::optional<CatalogFingerprints> tree_fingerprints;
  std::uint64_t load_state = 0;
  std::uint64_t loaded_commit_count = 0;
  std::uint64_t loaded_generation = 0;
  NameMap<sql::TableSchema> tables;
  NameMap<ViewDefinition> views;
  NameMap<std::vector<TriggerDefinition>> triggers;
  NameMap<MatviewDefinition> matviews;
  NameMap<std::string> table_aliases;
  NameSet written_tables;
  NameMap<std::int64_t> appended_tables;
  std::shared_ptr<StateRegistry> state_registry;
  std::uint64_t generation = 0;
};

// What `load_catalog` gives on success: nothing, or the snapshot taken
// before the constraint indexes were rebuilt.
using LoadOutcome = std::optional<CatalogSnapshot>;

// Brings the catalog up to date with a read snapshot of `db`.
Result<void, sql::SqlError> reload_catalog(Catalog& catalog, storage::Database& db, storage::ReadTxn& txn);
// Brings the catalog up to date with the write transaction, then builds the
// constraint indexes a legacy catalog lacks (constraint_indexes.hpp).
Result<LoadOutcome, sql::SqlError> load_catalog(Catalog& catalog, storage::Database& db,
                                                storage::WriteTxn& txn);
// A new catalog read from a read snapshot (a connection's first catalog).
Result<Catalog, sql::SqlError> refresh_catalog(std::shared_ptr<StateRegistry> registry, storage::ReadTxn& txn);

Result<CatalogFingerprints, storage::StorageError> open_catalog_trees(storage::WriteTxn& txn);
Result<CatalogFingerprints, storage::StorageError> open_catalog_trees_in_snapshot(storage::ReadTxn& txn);

CatalogSnapshot clone_catalog(const Catalog& catalog);
// Undoes everything since the snapshot; `generation` rises above both when
// they differ.
void install_catalog(Catalog& catalog, CatalogSnapshot snapshot);

// Carries the TEMP aliases whose table still exists from `old_catalog` into
// `fresh` (a replacement).
void check_index_owner_map(Catalog& fresh, const Catalog& old_catalog);


}  // namespace viduvurar::catalog
