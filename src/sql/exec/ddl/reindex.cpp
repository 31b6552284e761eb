/*
 * Resolves a REINDEX target by name, then rebuilds the indexes it stands for. The resolved form is
 * either a list of table keys or one (table, index) pair, and rebuild_target picks its path by
 * which of the two it holds. Both paths end in rebuild_index, which empties one index tree and
 * refills it. Names are resolved before all_or_nothing starts, so an unknown name fails before any
 * tree is touched.
 */
#include "sql/exec/ddl/reindex.hpp"

#include <fmt/format.h>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/exec/index/index_build_expressions.hpp"
#include "sql/exec/write/ddl_common.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

// The pointer refers into the catalog's own map, so it must not be relied on once that table's
// entry is replaced.
const sql::TableSchema* table_by_key(const catalog::Catalog& c, std::string_view key) {
  auto it = c.tables.find(catalog::fold_name(key));
  return it == c.tables.end() ? nullptr : &it->second;
}

bool is_ann_index(const sql::IndexSchema& ix) {
  return ix.kind.inverted && ix.kind.inv.kind == sql::InvertedKind::Kind::Ann;
}

// Gives INTERVAL columns, and the plain key parts over them, IntervalLength.
void upgrade_interval_collations(sql::TableSchema& t) {
  for (sql::ColumnDef& col : t.columns)
    if (col.data_type.tag == sql::ValueTag::Interval) col.collation = sql::Collation::IntervalLength;
  // A key part stores its column as a position in t.columns: with an INTERVAL column at position
  // 2, a part whose column is 2 changes, while a part with an expression keeps its collation.
  for (sql::IndexSchema& ix : t.indexes)
    for (sql::IndexKeyPart& part : ix.key_parts)
      if (part.column && !part.expr && t.columns.at(*part.column).data_type.tag == sql::ValueTag::Interval)
        part.collation = sql::Collation::IntervalLength;
}

Result<void, SqlError> rebuild_target(storage::WriteTxn& txn, catalog::Catalog& c,
                                      const std::variant<std::vector<std::string>, std::pair<std::string, std::string>>& target) {
  if (const auto* one = std::get_if<std::pair<std::string, std::string>>(&target)) {
    const sql::TableSchema* t = table_by_key(c, one->first);
    if (t == nullptr) return Err{SqlError::table_not_found(one->first)};
    const sql::IndexSchema* ix = catalog::find_index(*t, one->second);
    if (ix == nullptr) return Err{SqlError::index_not_found(one->second)};
    // Returns here, so the single-index path neither stores a definition nor reaches
    // ensure_constraint_indexes.
    return rebuild_index(txn, *t, *ix);
  }
  for (const std::string& name : std::get<std::vector<std::string>>(target)) {
    const sql::TableSchema* found = table_by_key(c, name);
    if (found == nullptr) return Err{SqlError::table_not_found(name)};
    // Works on a copy, so the catalog entry keeps the old collations until this table's indexes
    // are rebuilt and its definition is stored.
    sql::TableSchema t = *found;
    upgrade_interval_collations(t);
    // Must follow the upgrade, because the index is built from the definition passed in.
    for (const sql::IndexSchema& ix : t.indexes) VIDU_TRY(rebuild_index(txn, t, ix));
    VIDU_TRY(catalog::store_table_schema(txn, t));
    // Comes last because it moves t away.
    catalog::catalog_put_table(c, std::move(t));
  }
  // Runs once after all listed tables, even when the list is empty.
  VIDU_TRY(catalog::ensure_constraint_indexes(txn, c));
  return {};
}

}  // namespace

// A table wins over an index of the same name. For an index ix_a owned by table t1 the result is
// {t1}, so every index of t1 is rebuilt, not just ix_a.
std::optional<std::vector<std::string>> resolve_reindex_table(const catalog::Catalog& c, std::string_view name) {
  const std::string folded = catalog::fold_name(name);
  if (const sql::TableSchema* t = catalog::find_table(c, folded)) return std::vector<std::string>{catalog::fold_name(t->name)};
  if (std::optional<std::string> owner = index_owner(c, folded)) return std::vector<std::string>{*owner};
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> resolve_reindex_index(const catalog::Catalog& c,
                                                                         std::string_view name) {
  const std::string folded = catalog::fold_name(name);
  // The second half is the folded name as looked up, not the spelling in the schema.
  if (std::optional<std::string> owner = index_owner(c, folded)) return std::pair{*owner, folded};
  return std::nullopt;
}

Result<void, SqlError> rebuild_index(storage::WriteTxn& txn, const sql::TableSchema& t, const sql::IndexSchema& ix) {
  const std::string tree = catalog::index_tree_name(t.name, ix.name);
  // Entries written under an earlier collation would otherwise stay beside the new ones.
  VIDU_TRY(txn.clear_table(tree));
  // An Ann index also has a persisted segment, addressed by table name, which clearing the tree
  // does not cover.
  if (is_ann_index(ix)) VIDU_TRY(drop_persisted_ann_segment(txn, t.name));
  const catalog::IndexBuildInput input = VIDU_TRY(prepare_index_build(t, ix, txn.cancel()));
  auto filled = catalog::populate_index(input, txn, tree);
  // The error is inspected instead of passed straight on, so that a duplicate in an index backing
  // columns is reported as a primary key conflict naming the table. Other errors return unchanged.
  if (!filled.ok() && filled.error().is(SqlError::Kind::UniqueViolation) && catalog::index_backs_columns(t, ix))
    return Err{SqlError::unique_violation(fmt::format("primary key of '{}' under its declared collation", t.name))};
  return filled;
}

Result<void, SqlError> execute_reindex(storage::WriteTxn& txn, catalog::Catalog& c, const sql::ReindexTarget& target) {
  using K = sql::ReindexTarget::Kind;
  // Holds names, not schema pointers, since the rebuild replaces catalog entries while it walks
  // the list.
  std::variant<std::vector<std::string>, std::pair<std::string, std::string>> resolved;
  switch (target.kind) {
    case K::All: resolved = sorted_table_names(c); break;
    case K::Table: {
      auto tables = resolve_reindex_table(c, target.name);
      if (!tables) return Err{SqlError::table_not_found(target.name)};
      resolved = std::move(*tables);
      break;
    }
    case K::Index: {
      auto index = resolve_reindex_index(c, target.name);
      if (!index) return Err{SqlError::index_not_found(target.name)};
      resolved = std::move(*index);
      break;
    }
    case K::TableOrIndex: {
      if (auto tables = resolve_reindex_table(c, target.name)) {
        resolved = std::move(*tables);
      } else if (auto index = resolve_reindex_index(c, target.name)) {
        resolved = std::move(*index);
      } else {
        return Err{SqlError::table_not_found(target.name)};
      }
      break;
    }
  }
  return all_or_nothing(txn, c, [&] { return rebuild_target(txn, c, resolved); });
}

}  // namespace viduvurar::exec
