/*
 * Checks one row's foreign key by building the parent's key from the row's values and looking it
 * up through the write transaction. The lookup uses the backing index's tree when there is one and
 * the parent table's own tree otherwise.
 */
#include "sql/exec/mutate/pending_write_services.hpp"

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/encoding/key.hpp"

namespace viduvurar::exec::standin {

Result<void, sql::SqlError> check_row_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                   const sql::TableSchema& table, const sql::ForeignKeySchema& fk,
                                                   std::span<const sql::Value> row) {
  // One NULL among the key columns is enough to pass, before the parent is even looked up.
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
  // A row may reference itself: with id = 7 and parent_id = 7 both encodings match, and no stored
  // parent is needed.
  if (fk.foreign_table == table.name) {
    sql::ByteBuffer own;
    for (std::size_t i = 0; i < fk.columns.size(); ++i) {
      sql::encode_key_value_collated(row[fk.columns[i]], key.collations[i], probe);
      sql::encode_key_value_collated(row[key.positions[i]], key.collations[i], own);
    }
    if (probe == own) return {};
    // The buffer is reused, and leftover bytes would end up in front of the lookup key.
    probe.clear();
  }
  std::string tree = parent->name;
  for (std::size_t i = 0; i < fk.columns.size(); ++i) {
    // The probe has to use the index's own collations to match its stored keys byte for byte.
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
