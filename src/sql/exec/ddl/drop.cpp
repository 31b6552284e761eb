/*
 * Drops tables and indexes in two phases: first every check that can refuse, then the deletes.
 * Storage goes before the in-memory catalog, so a failed storage step returns with the catalog
 * maps unchanged. The table path works from a private copy of the definition and from name lists
 * gathered up front. The index path builds the definition as it would be without the index and
 * asks whether the primary key and the foreign keys in both directions still find what they need
 * there.
 */
#include "sql/exec/ddl/drop.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/panic.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/triggers/triggers.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

// A tree that does not exist counts as dropped; any other storage error is passed on.
Result<void, SqlError> drop_tree(storage::WriteTxn& txn, std::string_view tree) {
  auto dropped = txn.drop_table(tree);
  if (!dropped.ok() && !dropped.error().is(storage::StorageError::Kind::TableNotFound))
    return Err{SqlError(std::move(dropped).error())};
  return {};
}

bool is_ann(const sql::IndexSchema& ix) {
  return ix.kind.inverted && ix.kind.inv.kind == sql::InvertedKind::Kind::Ann;
}

// Whether `copy` still has a plain equality index over the foreign key's
// child columns with the collations the referenced columns need.
bool still_backs_child(const sql::TableSchema& copy, const sql::ForeignKeySchema& fk,
                       const catalog::FkColumnKey& key) {
  for (const sql::IndexSchema& ix : copy.indexes) {
    // The index must have exactly the foreign key's columns in the same order: a key on (a, b) is
    // backed by neither (b, a) nor (a, b, c).
    if (!catalog::is_plain_equality_index(ix) || ix.key_parts.size() != fk.columns.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < fk.columns.size(); ++i) {
      const sql::IndexKeyPart& part = ix.key_parts[i];
      // An expression part has no column and never matches. Where the referenced column is Binary,
      // any collation of the child's index part will do; otherwise the two must be equal.
      ok = part.column && *part.column == fk.columns[i] &&
           (key.collations[i] == sql::Collation::Binary || part.collation == key.collations[i]);
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

std::vector<catalog::TriggerDefinition> catalog_take_table_triggers(catalog::Catalog& c, std::string_view table) {
  auto it = c.triggers.find(catalog::fold_name(table));
  if (it == c.triggers.end()) return {};
  std::vector<catalog::TriggerDefinition> out = std::move(it->second);
  c.triggers.erase(it);
  // The generation advances only when triggers were really removed, not for a missing or empty
  // list.
  if (!out.empty()) ++c.generation;
  return out;
}

Result<void, SqlError> execute_drop_table(storage::WriteTxn& txn, catalog::Catalog& c, const sql::DropTableStmt& s) {
  // This comes before the existence test, so IF EXISTS does not get round the refusal.
  VIDU_TRY(refuse_matview_target(c, s.name, "DROP TABLE on"));
  return drop_table_storage(txn, c, s);
}

Result<void, SqlError> drop_table_storage(storage::WriteTxn& txn, catalog::Catalog& c, const sql::DropTableStmt& s) {
  const std::string name = catalog::fold_name(s.name);
  if (!catalog::relation_name_in_use(c, name)) {
    if (s.if_exists) return {};
    return Err{SqlError::table_not_found(s.name)};
  }
  const sql::TableSchema* found = catalog::find_table(c, name);
  VIDU_ASSERT(found != nullptr, "DROP TABLE: a name in use has no table definition");
  // A copy, because t.name is still needed while the catalog entry itself is being removed at the
  // end.
  const sql::TableSchema t = *found;
  // The keys that reference the table the name resolves to (a TEMP table
  // hides a permanent one of its name, and the references of that one).
  const std::string stored = catalog::fold_name(t.name);
  for (const ReferencingKey& ref : referencing_foreign_keys(c, stored)) {
    // A self-reference does not block the drop, as its rows vanish together with the rows they
    // point to.
    if (catalog::fold_name(ref.child_table) == stored) continue;
    return Err{SqlError::foreign_key_violation(
        fmt::format("cannot drop table '{}': referenced by foreign key in '{}'", name,
                    catalog::user_table_name(c, ref.child_table)))};
  }
  std::vector<std::string> trees;
  for (const sql::IndexSchema& ix : t.indexes) trees.push_back(catalog::index_tree_name(t.name, ix.name));
  std::vector<std::string> triggers;
  for (const catalog::TriggerDefinition& tr : triggers_of_table(c, t.name)) triggers.push_back(tr.name);
  VIDU_TRY(drop_persisted_ann_segment(txn, t.name));
  for (const std::string& tree : trees) VIDU_TRY(drop_tree(txn, tree));
  VIDU_TRY(drop_tree(txn, t.name));
  for (const std::string& tr : triggers) VIDU_TRY(catalog::delete_trigger_record(txn, tr));
  VIDU_TRY(catalog::delete_schema_record(txn, t.name));
  // Called for its effect on the catalog; the returned list is not needed.
  catalog_take_table_triggers(c, t.name);
  catalog::catalog_remove_table(c, t.name);
  return {};
}

Result<void, SqlError> execute_drop_index(storage::WriteTxn& txn, catalog::Catalog& c, const sql::DropIndexStmt& s) {
  const std::string name = catalog::fold_name(s.index_name);
  std::optional<std::string> owner = index_owner(c, name);
  if (!owner) {
    if (s.if_exists) return {};
    return Err{SqlError::index_not_found(s.index_name)};
  }
  auto tit = c.tables.find(*owner);
  VIDU_ASSERT(tit != c.tables.end(), "DROP INDEX: the owning table vanished");
  const sql::TableSchema& t = tit->second;
  // `copy` is the definition after the drop, used for the checks, while `t` stays the current one.
  sql::TableSchema copy = t;
  std::erase_if(copy.indexes, [&](const sql::IndexSchema& ix) { return catalog::names_equal(ix.name, name); });
  const sql::IndexSchema* ix = catalog::find_index(t, name);
  VIDU_ASSERT(ix != nullptr, "DROP INDEX: the index vanished");
  // An index that backs the primary key may go only if another one does too: of two such indexes
  // either can be dropped, but then the remaining one is refused.
  if (catalog::index_backs_columns(t, *ix)) {
    bool other = false;
    for (const sql::IndexSchema& o : t.indexes) other = other || (o.name != ix->name && catalog::index_backs_columns(t, o));
    if (!other)
      return Err{SqlError::unsupported(
          fmt::format("cannot drop index '{}': required to enforce the primary key of '{}'", name, t.name))};
  }
  for (const sql::ForeignKeySchema& fk : t.foreign_keys) {
    // A self-referencing key must resolve against the reduced definition, or the index being
    // dropped would still count on the parent side.
    const sql::TableSchema* parent = fk.foreign_table == t.name ? &copy : catalog::find_table(c, fk.foreign_table);
    if (parent == nullptr) return Err{SqlError::table_not_found(fk.foreign_table)};
    const catalog::FkColumnKey key = VIDU_TRY(catalog::resolve_fk_column_positions(*parent, fk));
    if (!still_backs_child(copy, fk, key))
      return Err{SqlError::unsupported(
          fmt::format("cannot drop index '{}': required to enforce a foreign key on '{}'", name, t.name))};
  }
  // The opposite direction: keys pointing at this table, its own included, must still find a
  // target index once this one is gone.
  for (const ReferencingKey& ref : referencing_foreign_keys(c, t.name)) {
    if (!catalog::find_fk_target_index(copy, ref.key).ok())
      return Err{SqlError::unsupported(
          fmt::format("cannot drop index '{}': required by a reference to '{}'", name, t.name))};
  }
  VIDU_TRY(drop_tree(txn, catalog::index_tree_name(t.name, name)));
  if (is_ann(*ix)) VIDU_TRY(drop_persisted_ann_segment(txn, t.name));
  sql::TableSchema stored = t;
  std::erase_if(stored.indexes, [&](const sql::IndexSchema& i) { return i.name == name; });
  VIDU_TRY(catalog::store_table_schema(txn, stored));
  // `t` and `ix` point into the catalog, so this comes after their last use.
  catalog::catalog_put_table(c, std::move(stored));
  return {};
}

}  // namespace viduvurar::exec
