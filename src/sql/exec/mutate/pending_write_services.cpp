#include "sql/exec/mutate/pending_write_services.hpp"

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/mutate/mutation_task.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec::standin {

namespace {

Result<void, sql::SqlError> btree_only(const sql::IndexSchema& index) {
  if (index.kind.inverted && index.kind.inv.kind != sql::InvertedKind::Kind::Ann)
    return Err{sql::SqlError::unsupported("full-text and GIN index maintenance on UPDATE and DELETE")};
  return {};
}

bool is_ann(const sql::IndexSchema& index) {
  return index.kind.inverted && index.kind.inv.kind == sql::InvertedKind::Kind::Ann;
}

struct Entry {
  sql::ByteBuffer key, value;
  std::vector<sql::Value> key_values;
};

Result<Entry, sql::SqlError> entry_of(const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                      std::span<const sql::Value> row, std::span<const sql::Value> key_values,
                                      const CancelTokenRef& cancel) {
  Entry e;
  VIDU_TRY(catalog::index_key_values(index, scope, row, cancel, e.key_values));
  catalog::encode_index_entry(index, e.key_values, key_values, e.key, e.value);
  return e;
}

}  // namespace

Result<std::vector<IndexChange>, sql::SqlError> index_change_flags(const sql::TableSchema& table,
                                                                   const eval::ColumnScope& scope,
                                                                   std::span<const sql::Value> old_row,
                                                                   std::span<const sql::Value> new_row,
                                                                   bool key_changed, const CancelTokenRef& cancel) {
  std::vector<IndexChange> out;
  for (const sql::IndexSchema& ix : table.indexes) {
    bool inputs_changed = key_changed;
    for (const sql::IndexKeyPart& part : ix.key_parts) {
      if (inputs_changed) break;
      if (part.column) {
        inputs_changed = !values_identical(old_row[*part.column], new_row[*part.column]);
      } else if (part.expr) {
        for (std::uint16_t c : plan::referenced_columns(*part.expr, table))
          if (!values_identical(old_row[c], new_row[c])) inputs_changed = true;
      }
    }
    if (!ix.predicate) {
      out.push_back(IndexChange{inputs_changed, inputs_changed});
      continue;
    }
    const bool old_in = VIDU_TRY(catalog::index_predicate_holds(ix, scope, old_row, cancel));
    const bool new_in = VIDU_TRY(catalog::index_predicate_holds(ix, scope, new_row, cancel));
    out.push_back(IndexChange{old_in && (inputs_changed || !new_in), new_in && (inputs_changed || !old_in)});
  }
  return out;
}

Result<void, sql::SqlError> remove_row_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                     const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                                     std::span<const sql::Value> row,
                                                     std::span<const sql::Value> key_values) {
  if (is_ann(index)) return {};
  VIDU_TRY(btree_only(index));
  if (!VIDU_TRY(catalog::index_predicate_holds(index, scope, row, txn.cancel()))) return {};
  const Entry e = VIDU_TRY(entry_of(index, scope, row, key_values, txn.cancel()));
  VIDU_TRY(txn.delete_key(catalog::index_tree_name(table.name, index.name), e.key));
  return {};
}

Result<void, sql::SqlError> insert_row_index_entry(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                   const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                                   std::span<const sql::Value> row,
                                                   std::span<const sql::Value> key_values) {
  if (is_ann(index)) return {};
  VIDU_TRY(btree_only(index));
  const Entry e = VIDU_TRY(entry_of(index, scope, row, key_values, txn.cancel()));
  const bool fresh = VIDU_TRY(txn.insert(catalog::index_tree_name(table.name, index.name), e.key, e.value, false));
  if (fresh || !index.unique) return {};
  for (const sql::Value& v : e.key_values)
    if (v.is_null()) return {};
  if (catalog::index_backs_columns(table, index)) return Err{sql::SqlError::duplicate_key()};
  return Err{sql::SqlError::unique_violation(index.name)};
}

Result<void, sql::SqlError> update_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                 const eval::ColumnScope& scope, std::span<const sql::Value> row,
                                                 std::span<const sql::Value> key_values) {
  for (const sql::IndexSchema& ix : table.indexes)
    VIDU_TRY(remove_row_index_entries(txn, table, ix, scope, row, key_values));
  return {};
}

Result<void, sql::SqlError> check_row_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                   const sql::TableSchema& table, const sql::ForeignKeySchema& fk,
                                                   std::span<const sql::Value> row) {
  for (std::uint16_t c : fk.columns)
    if (row[c].is_null()) return {};
  const std::string label = fk.name ? *fk.name : fk.foreign_table;
  if (fk.deferrable && fk.initially_deferred)
    return Err{sql::SqlError::unsupported("DEFERRABLE INITIALLY DEFERRED foreign keys on UPDATE")};
  const sql::TableSchema* parent = catalog::fk_parent_table(catalog, table, fk);
  if (!parent) return Err{sql::SqlError::table_not_found(fk.foreign_table)};
  const catalog::FkColumnKey key = VIDU_TRY(catalog::resolve_fk_column_positions(*parent, fk));
  const sql::IndexSchema* index = VIDU_TRY(catalog::check_fk_backing_index(*parent, key));
  sql::ByteBuffer probe;
  if (fk.foreign_table == table.name) {
    sql::ByteBuffer own;
    for (std::size_t i = 0; i < fk.columns.size(); ++i) {
      sql::encode_key_value_collated(row[fk.columns[i]], key.collations[i], probe);
      sql::encode_key_value_collated(row[key.positions[i]], key.collations[i], own);
    }
    if (probe == own) return {};
    probe.clear();
  }
  std::string tree = parent->name;
  for (std::size_t i = 0; i < fk.columns.size(); ++i) {
    const sql::Collation c = index && i < index->key_parts.size() && index->key_parts[i].column
                                 ? index->key_parts[i].collation
                                 : sql::Collation::Binary;
    if (index) sql::encode_key_value_collated(row[fk.columns[i]], c, probe);
    else sql::encode_key_value(row[fk.columns[i]], probe);
  }
  if (index) tree = catalog::index_tree_name(parent->name, index->name);
  if (!VIDU_TRY(txn.get(tree, probe))) return Err{sql::SqlError::foreign_key_violation(label)};
  return {};
}

}  // namespace viduvurar::exec::standin
