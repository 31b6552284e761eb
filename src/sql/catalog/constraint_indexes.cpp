/*
 * Adds the missing primary-key and foreign-key indexes to a loaded catalog within one write
 * transaction, all or nothing. ensure_constraint_indexes clones the catalog and takes a savepoint,
 * then rebuild works through sorted copies of the tables: it plans index names, fills one tree per
 * new index and stores each changed definition. The catalog receives the changed tables only after
 * the last of them succeeded, and the foreign keys are then checked against that new state. Trees
 * and catalog are separate state, so a failure has to undo both: the savepoint covers the trees,
 * the clone covers the catalog.
 */
#include "sql/catalog/constraint_indexes.hpp"

#include <fmt/format.h>

#include "sql/catalog/index_build.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/validation.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;
using sql::TableSchema;

// Whether a candidate index name is taken (see ensure_constraint_indexes).
struct NameChooser {
  const std::vector<TableSchema>& tables;
  // A reference to the vector that rebuild keeps appending to, so index names given to earlier
  // tables of the same run count as taken.
  const std::vector<TableSchema>& rewritten;

  bool taken(const TableSchema& w, const std::vector<sql::IndexSchema>& planned, const std::string& cand) const {
    if (find_index(w, cand) != nullptr) return true;
    const std::string folded = fold_name(cand);
    for (const auto* list : {&tables, &rewritten})
      for (const TableSchema& t : *list)
        for (const sql::IndexSchema& ix : t.indexes)
          if (ix.name == folded) return true;
    for (const sql::IndexSchema& ix : planned)
      if (names_equal(ix.name, cand)) return true;
    return false;
  }
  std::string choose(const TableSchema& w, const std::vector<sql::IndexSchema>& planned,
                     const std::string& base) const {
    std::string cand = base;
    // The bare name is tried first. With "__pk_t" and "__pk_t_1" taken, the loop stops at n = 2
    // and returns "__pk_t_2".
    for (std::uint64_t n = 1; taken(w, planned, cand); ++n) cand = fmt::format("{}_{}", base, n);
    return cand;
  }
};

std::vector<sql::Collation> column_collations(const TableSchema& t, const std::vector<std::uint16_t>& positions) {
  std::vector<sql::Collation> out;
  for (std::uint16_t p : positions) out.push_back(t.columns[p].collation);
  return out;
}

// Steps 3 to 8: everything that may fail after the savepoint.
Result<void, SqlError> rebuild(storage::WriteTxn& txn, Catalog& c) {
  std::vector<TableSchema> tables;
  tables.reserve(c.tables.size());
  // Working on copies leaves c.tables unchanged during the main loop, where parent pointers are
  // taken into it.
  for (const auto& [key, t] : c.tables) tables.push_back(t);
  sort_table_schemas_by_name(tables);
  const CancelTokenRef cancel = txn.cancel();
  std::vector<TableSchema> rewritten;
  NameChooser names{tables, rewritten};

  for (const TableSchema& t : tables) {
    TableSchema w = t;
    std::vector<sql::IndexSchema> added;
    if (primary_key_is_collated(w)) {
      bool backed = false;
      for (const sql::IndexSchema& ix : w.indexes) backed = backed || index_backs_columns(w, ix);
      if (!backed) {
        std::string name = names.choose(w, added, "__pk_" + w.name);
        added.push_back(index_on_columns(name, w.primary_key, column_collations(w, w.primary_key), true));
        // Entered into w before the foreign keys are examined, since a key that references its own
        // table uses w as the parent.
        w.indexes.push_back(added.back());
      }
    }
    std::vector<sql::IndexSchema> fk_planned;
    for (std::size_t i = 0; i < w.foreign_keys.size(); ++i) {
      const sql::ForeignKeySchema& fk = w.foreign_keys[i];
      const TableSchema* parent = fk.foreign_table == w.name ? &w : find_stored_table(c, fk.foreign_table);
      if (parent == nullptr) return Err{SqlError::table_not_found(fk.foreign_table)};
      const FkColumnKey key = VIDU_TRY(resolve_fk_column_positions(*parent, fk));
      bool covered = has_fk_child_index(w, fk, key);
      // Indexes planned for earlier foreign keys count too, so two keys that one index can serve
      // do not get an index each.
      for (const sql::IndexSchema& ix : fk_planned) covered = covered || is_fk_child_index(ix, fk, key);
      if (covered) continue;
      std::vector<sql::IndexSchema> so_far = added;
      so_far.insert(so_far.end(), fk_planned.begin(), fk_planned.end());
      const std::string base = fmt::format("__fk_{}_{}", w.name, fk.name ? *fk.name : std::to_string(i));
      fk_planned.push_back(index_on_columns(names.choose(w, so_far, base), fk.columns, key.collations, false));
    }
    for (sql::IndexSchema& ix : fk_planned) {
      w.indexes.push_back(ix);
      added.push_back(std::move(ix));
    }
    if (added.empty()) continue;
    w = rebuild_table_schema(std::move(w));
    for (const sql::IndexSchema& ix : added) {
      const std::string tree = index_tree_name(w.name, ix.name);
      IndexBuildInput input = VIDU_TRY(build_index(w, ix, cancel));
      VIDU_TRY(txn.create_table(tree));
      auto filled = populate_index(input, txn, tree);
      if (!filled.ok()) {
        // Keys with different bytes can be equal under a collation, such as 'a' and 'A' when case
        // is ignored. Such rows were accepted by the byte-ordered row key but cannot enter the
        // unique index, and the error then names the table's primary key rather than the generated
        // index.
        if (filled.error().is(SqlError::Kind::UniqueViolation) && index_backs_columns(w, ix))
          return Err{SqlError::unique_violation(fmt::format("primary key of '{}' under its declared collation", t.name))};
        return filled;
      }
    }
    VIDU_TRY(store_table_schema(txn, w));
    rewritten.push_back(std::move(w));
  }
  for (TableSchema& w : rewritten) catalog_put_table(c, std::move(w));
  // Runs after the puts, so a parent's key index added in this run counts as a possible target.
  for (const auto& [key, t] : c.tables) {
    for (const sql::ForeignKeySchema& fk : t.foreign_keys) {
      const TableSchema* parent = fk_parent_table(c, t, fk);
      if (parent == nullptr) return Err{SqlError::table_not_found(fk.foreign_table)};
      VIDU_TRY(find_fk_target_index(*parent, fk));
    }
  }
  const std::optional<std::string>& note = c.primary_key_index_note ? c.primary_key_index_note : c.constraint_index_note;
  if (note)
    return Err{SqlError::invalid_value(fmt::format(
        "constraints on '{}' require equality indexes; use mutable SQL admission to build them before insertion",
        *note))};
  // Taken after the definitions were stored and the tables put, so that the load marks describe
  // the state this function leaves behind.
  const CatalogFingerprints fingerprints = VIDU_TRY(open_catalog_trees(txn));
  c.tree_fingerprints = fingerprints;
  c.load_state = kLoadValidated;
  c.loaded_commit_count = txn.manager().generation();
  c.loaded_generation = c.generation;
  return {};
}

}  // namespace

Result<LoadOutcome, SqlError> ensure_constraint_indexes(storage::WriteTxn& txn, Catalog& c) {
  if (!c.primary_key_index_note && !c.constraint_index_note) return LoadOutcome();
  CatalogSnapshot snapshot = clone_catalog(c);
  storage::Savepoint savepoint = VIDU_TRY(txn.savepoint());
  auto done = rebuild(txn, c);
  if (!done.ok()) {
    auto rolled = txn.rollback_to_savepoint(std::move(savepoint));
    // The catalog is put back even when the rollback failed; in that case the rollback error is
    // returned instead of the one from rebuild.
    install_catalog(c, std::move(snapshot));
    if (!rolled.ok()) return Err{SqlError(std::move(rolled).error())};
    return Err{std::move(done).error()};
  }
  return LoadOutcome(std::move(snapshot));
}

}  // namespace viduvurar::catalog
