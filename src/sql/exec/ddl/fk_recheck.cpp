/*
 * Validates rows already in storage against foreign keys, in three layers. The outermost picks,
 * table by table, the keys that point at a given parent; the middle one turns a table's keys into
 * probes; the innermost scans and decodes the rows and hands each to a visitor.
 */
#include "sql/exec/ddl/fk_recheck.hpp"

#include <vector>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/plan/decode_plans.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

using sql::SqlError;

Result<void, SqlError> recheck_foreign_keys_of(storage::WriteTxn& txn, const catalog::Catalog& c,
                                               const sql::TableSchema& child,
                                               std::span<const sql::ForeignKeySchema* const> keys) {
  // Most callers' tables may have no matching key; returning here spares them a full scan.
  if (keys.empty()) return {};
  std::vector<insert::FkProbe> probes;
  probes.reserve(keys.size());
  // Each key is prepared once, and its probe then serves every row of the scan.
  for (const sql::ForeignKeySchema* fk : keys) probes.push_back(insert::prepare_foreign_key(c, child, *fk));
  sql::ByteBuffer probe_key;
  return for_each_stored_row(txn, child, [&](const plan::Row& row, const eval::ColumnScope&) -> Result<void, SqlError> {
    for (const insert::FkProbe& probe : probes)
      VIDU_TRY(insert::check_row_foreign_key(txn, probe, row, probe_key, txn.cancel()));
    return {};
  });
}

Result<void, SqlError> for_each_stored_row(storage::WriteTxn& txn, const sql::TableSchema& table,
                                           const StoredRowVisitor& visit) {
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  // One row buffer is reused for the whole scan, so a visitor must copy whatever it keeps beyond
  // its call.
  plan::Row row;
  return storage::for_each_batch<SqlError>(
      txn, table.name, [&](std::vector<storage::EntryCopy> batch) -> Result<void, SqlError> {
        for (const storage::EntryCopy& entry : batch) {
          VIDU_TRY(poll_cancel(txn));
          VIDU_TRY(plan::decode_row_into(table, scope, entry.first, entry.second, row, txn.cancel().get()));
          VIDU_TRY(visit(row, scope));
        }
        return {};
      });
}

Result<void, SqlError> recheck_referencing_tables(storage::WriteTxn& txn, const catalog::Catalog& c,
                                                  std::string_view parent) {
  const std::string folded = catalog::fold_name(parent);
  for (const std::string& name : sorted_table_names(c)) {
    // The name comes from this same unchanged catalog, so the lookup cannot miss.
    const sql::TableSchema& t = c.tables.find(name)->second;
    std::vector<const sql::ForeignKeySchema*> keys;
    for (const sql::ForeignKeySchema& fk : t.foreign_keys)
      if (fk.foreign_table == folded) keys.push_back(&fk);
    VIDU_TRY(recheck_foreign_keys_of(txn, c, t, keys));
  }
  return {};
}

}  // namespace viduvurar::exec
