/*
 * Keeps a connection's catalog in step with the four catalog trees and can put it back to an
 * earlier state. Reloads and loads both go through bring_up_to_date, which tries a cheap counter
 * test, then compares tree roots, and only then builds a fresh catalog and swaps it in. A first
 * catalog is built directly, with nothing to carry over. Cloning and installing a snapshot is the
 * separate path for undoing a statement, and it keeps generation from falling.
 */
#include "sql/catalog/catalog.hpp"

#include "sql/catalog/system_tables.hpp"


#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/record_reader.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/catalog/validation.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;


// A read transaction answers with its own generation, a write transaction with its manager's, so
// bring_up_to_date can be written once for both.
std::uint64_t commit_counter(storage::ReadTxn& txn) { return txn.generation(); }
std::uint64_t commit_counter(storage::WriteTxn& txn) { return txn.manager().generation(); }

// A tree that does not exist is no error: it gives a fingerprint with present false, which equals
// another absent one and differs from any present one. This overload checks for cancellation
// before it looks up the root.
Result<CatalogTreeFingerprint, storage::StorageError> fingerprint(storage::ReadTxn& txn, std::string_view tree) {
  if (is_cancelled(txn.cancel())) return Err{storage::StorageError::interrupted()};
  auto root = VIDU_TRY(txn.table_root(tree));
  if (!root) return CatalogTreeFingerprint{};
  return CatalogTreeFingerprint{true, root->first, root->second};
}
Result<CatalogTreeFingerprint, storage::StorageError> fingerprint(storage::WriteTxn& txn, std::string_view tree) {
  auto root = VIDU_TRY(txn.table_root(tree));
  if (!root) return CatalogTreeFingerprint{};
  return CatalogTreeFingerprint{true, root->first, root->second};
}

template <class Txn>
Result<CatalogFingerprints, storage::StorageError> fingerprint_all(Txn& txn) {
  CatalogFingerprints out;
  // Slot i belongs to kCatalogTrees[i]. Fingerprints are compared by position, so this order has
  // to stay fixed.
  for (std::size_t i = 0; i < kCatalogTrees.size(); ++i) out[i] = VIDU_TRY(fingerprint(txn, kCatalogTrees[i]));
  return out;
}

template <class Visitor>
Result<void, SqlError> scan_tree(storage::ReadTxn& txn, std::string_view tree, Visitor&& v) {
  return txn.load_catalog_scan<SqlError>(tree, std::forward<Visitor>(v));
}
template <class Visitor>
Result<void, SqlError> scan_tree(storage::WriteTxn& txn, std::string_view tree, Visitor&& v) {
  // The empty start key makes the walk begin at the tree's first entry.
  return storage::write_txn_for_each_from<SqlError>(txn, tree, ByteView(), std::forward<Visitor>(v));
}

// Reads one tree in key order. A record that does not decode does not stop
// the scan; the last such error fails the load. A missing tree is empty.
template <class Txn, class Decode>
Result<void, SqlError> read_tree(Txn& txn, std::string_view tree, Decode&& decode) {
  std::optional<SqlError> slot;
  auto scanned = scan_tree(txn, tree, [&](ByteView, ByteView value) {
    auto r = decode(as_chars(value));
    if (!r.ok()) slot = std::move(r).error();
    return storage::ScanStep::Continue;
  });
  if (!scanned.ok()) {
    const storage::StorageError* se = scanned.error().storage_error();
    // A missing tree falls through to success. An error that holds no storage error, or another
    // kind of storage error, goes to the caller ahead of any decoding error.
    if (se == nullptr || !se->is(storage::StorageError::Kind::TableNotFound)) return scanned;
  } else if (slot) {
    return Err{std::move(*slot)};
  }
  return {};
}

// Fills a local catalog and returns it only when all four trees were read, so an error leaves the
// caller's catalog untouched.
template <class Txn>
Result<Catalog, SqlError> build_catalog(Txn& txn, const storage::TxnManager* manager,
                                        std::shared_ptr<StateRegistry> registry,
                                        const CatalogFingerprints& fingerprints, std::uint64_t counter) {
  Catalog c;
  VIDU_TRY(read_tree(txn, kSchemaTree, [&](std::string_view bytes) -> Result<void, SqlError> {
    sql::TableSchema t = VIDU_TRY(decode_table_schema(bytes));
    // The key needs its own copy because the schema that holds the name is moved into the map in
    // the same call.
    std::string key = t.name;
    c.tables.insert_or_assign(std::move(key), std::move(t));
    return {};
  }));
  VIDU_TRY(read_tree(txn, kViewsTree, [&](std::string_view bytes) -> Result<void, SqlError> {
    ViewDefinition v = VIDU_TRY(decode_view_record(bytes));
    std::string key = v.name;
    c.views.insert_or_assign(std::move(key), std::move(v));
    return {};
  }));
  VIDU_TRY(read_tree(txn, kTriggersTree, [&](std::string_view bytes) -> Result<void, SqlError> {
    TriggerDefinition t = VIDU_TRY(decode_trigger_record(bytes));
    // std::move only makes a reference here. The target name is folded to find the list before
    // push_back moves the definition.
    c.triggers[fold_name(t.target)].push_back(std::move(t));
    return {};
  }));
  // A list of one trigger is already in order.
  for (auto& [table, list] : c.triggers)
    if (list.size() > 1) sort_triggers_by_name(list);
  VIDU_TRY(read_tree(txn, kMatviewsTree, [&](std::string_view bytes) -> Result<void, SqlError> {
    MatviewDefinition m = VIDU_TRY(decode_matview_record(bytes));
    c.matviews.insert_or_assign(fold_name(m.name), std::move(m));
    return {};
  }));
  c.source_manager = manager;
  c.tree_fingerprints = fingerprints;
  c.load_state = kLoadValidated;
  c.loaded_commit_count = counter;
  c.state_registry = std::move(registry);
  // Validation derives its notes from the tables map, so it has to wait until that map is filled.
  validate_table_schema(c);
  register_system_tables(c);
  return c;
}

// Swaps in the fresh catalog after copying over what the trees do not hold. What is not copied
// here, such as transition_tables, comes from the fresh catalog and not from the old one.
void replace_catalog(Catalog& old_catalog, Catalog fresh, const storage::TxnManager* manager) {
  // The new generation is strictly above the old one: with the old at 7 and the fresh at 0 it
  // becomes 8. Plans made under 7 then no longer match.
  if (old_catalog.generation >= fresh.generation) fresh.generation = old_catalog.generation + 1;
  // TEMP aliases and written tables name tables of one database, so they are carried only when the
  // manager is the same. This has to happen before old_catalog is overwritten below.
  if (old_catalog.source_manager == manager) {
    check_index_owner_map(fresh, old_catalog);
    restore_written_tables(fresh, snapshot_written_tables(old_catalog));
  }
  if (old_catalog.source_manager == nullptr || old_catalog.source_manager == manager) {
    // For a name in both catalogs the old entry wins over the one just registered. A null
    // source_manager marks a catalog not yet read from any database, whose entries are kept too.
    for (auto& [name, entry] : old_catalog.system_table_entries) fresh.system_table_entries[name] = entry;
  }
  old_catalog = std::move(fresh);
}

template <class Txn>
Result<void, SqlError> bring_up_to_date(Catalog& c, storage::Database& db, Txn& txn) {
  const storage::TxnManager* manager = &txn.manager();
  // The state registry comes from db and the definitions from txn, so both have to belong to the
  // same database.
  if (manager != &db.txn_manager())
    return Err{SqlError::invalid_value("transaction belongs to a different database manager")};
  const std::uint64_t counter = commit_counter(txn);
  if (c.source_manager == manager && c.load_state == kLoadValidated && c.generation == c.loaded_generation &&
      c.loaded_commit_count == counter)
    return {};
  const CatalogFingerprints fingerprints = VIDU_TRY(fingerprint_all(txn));
  // With equal fingerprints, the commits since the last load left the catalog trees alone and the
  // definitions can stay. A local change or kLoadMustRebuild forces a rebuild even then.
  const bool same = c.source_manager == manager && c.tree_fingerprints && *c.tree_fingerprints == fingerprints &&
                    c.load_state != kLoadMustRebuild && c.generation == c.loaded_generation;
  if (!same) {
    std::shared_ptr<StateRegistry> registry = state_registry_of(db);
    Catalog fresh = VIDU_TRY(build_catalog(txn, manager, std::move(registry), fingerprints, counter));
    replace_catalog(c, std::move(fresh), manager);
  }
  c.tree_fingerprints = fingerprints;
  c.load_state = kLoadValidated;
  c.loaded_commit_count = counter;
  // This has to follow replace_catalog, which may have raised the generation. With generation at 8
  // and loaded_generation still 0, the quick test above would fail on the next call.
  c.loaded_generation = c.generation;
  return {};
}

}  // namespace

Result<CatalogFingerprints, storage::StorageError> open_catalog_trees(storage::WriteTxn& txn) {
  return fingerprint_all(txn);
}

Result<CatalogFingerprints, storage::StorageError> open_catalog_trees_in_snapshot(storage::ReadTxn& txn) {
  return fingerprint_all(txn);
}

Result<void, SqlError> reload_catalog(Catalog& c, storage::Database& db, storage::ReadTxn& txn) {
  return bring_up_to_date(c, db, txn);
}

Result<LoadOutcome, SqlError> load_catalog(Catalog& c, storage::Database& db, storage::WriteTxn& txn) {
  // The definitions have to be current first, because the constraint indexes are checked against
  // this catalog.
  VIDU_TRY(bring_up_to_date(c, db, txn));
  return ensure_constraint_indexes(txn, c);
}

Result<Catalog, SqlError> refresh_catalog(std::shared_ptr<StateRegistry> registry, storage::ReadTxn& txn) {
  const CatalogFingerprints fingerprints = VIDU_TRY(fingerprint_all(txn));
  return build_catalog(txn, &txn.manager(), std::move(registry), fingerprints, txn.generation());
}

// Copies the maps in full, but the state registry is shared through its pointer, so changes inside
// it are not captured.
CatalogSnapshot clone_catalog(const Catalog& c) {
  CatalogSnapshot s;
  s.source_manager = c.source_manager;
  s.tree_fingerprints = c.tree_fingerprints;
  s.load_state = c.load_state;
  s.loaded_commit_count = c.loaded_commit_count;
  s.loaded_generation = c.loaded_generation;
  s.tables = c.tables;
  s.views = c.views;
  s.triggers = c.triggers;
  s.matviews = c.matviews;
  s.table_aliases = c.table_aliases;
  s.written_tables = c.written_tables;
  s.appended_tables = c.appended_tables;
  s.state_registry = c.state_registry;
  s.generation = c.generation;
  return s;
}

void install_catalog(Catalog& c, CatalogSnapshot s) {
  // With the catalog at 9 and the snapshot at 6, the result is 10, so plans made under either no
  // longer match. A restored loaded_generation of 6 then differs from 10, and the next
  // bring_up_to_date reads the trees again.
  if (c.generation != s.generation) c.generation = std::max(c.generation, s.generation) + 1;
  c.state_registry = std::move(s.state_registry);
  c.source_manager = s.source_manager;
  c.tree_fingerprints = s.tree_fingerprints;
  c.load_state = s.load_state;
  c.loaded_commit_count = s.loaded_commit_count;
  c.loaded_generation = s.loaded_generation;
  c.tables = std::move(s.tables);
  // The snapshot holds no validation notes, so they are computed again, which needs the restored
  // tables in place.
  validate_table_schema(c);
  c.views = std::move(s.views);
  c.triggers = std::move(s.triggers);
  c.matviews = std::move(s.matviews);
  c.table_aliases = std::move(s.table_aliases);
  c.written_tables = std::move(s.written_tables);
  c.appended_tables = std::move(s.appended_tables);
}

void check_index_owner_map(Catalog& fresh, const Catalog& old_catalog) {
  // The target is folded because fresh.tables is keyed by lower-cased names. An alias whose table
  // is gone is dropped without an error.
  for (const auto& [alias, target] : old_catalog.table_aliases)
    if (fresh.tables.find(fold_name(target)) != fresh.tables.end()) fresh.table_aliases.insert_or_assign(alias, target);
}

}  // namespace viduvurar::catalog
