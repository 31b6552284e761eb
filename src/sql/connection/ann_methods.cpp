/*
 * Reports the cached ANN state of a vector column, and builds and stores the column's ANN index.
 * Persisting has three stages: read_in_snapshot gathers schema, encoded definition, tree root and
 * scan from a read snapshot; the build works from that data alone; a write transaction reloads the
 * catalog and compares the definition before it writes. SnapshotRead carries the data by value
 * between the stages, so it does not depend on the catalog that is reloaded in between.
 * Cancellation is polled around the long steps, and the built index enters the database's state
 * registry only after the commit.
 */
#include "sql/connection/ann_methods.hpp"

#include <string>
#include <utility>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/catalog/table_record_writer.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::connection {

namespace {

using sql::SqlError;

// Turns cancellation into an ordinary error, so that VIDU_TRY can leave at any point between two
// steps.
Result<void, SqlError> poll(const CancelTokenRef& token) {
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  return {};
}

// The position of the column whose name matches ASCII case-insensitively.
Result<std::uint16_t, SqlError> column_position(const sql::TableSchema& t, std::string_view column) {
  // The wanted name is lowered once, the first match wins, and the error keeps the caller's
  // spelling.
  const std::string wanted = sql::ascii_lower(column);
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (sql::ascii_lower(t.columns[i].name) == wanted) return static_cast<std::uint16_t>(i);
  return Err{SqlError::column_not_found(std::string(column))};
}

// The first ANN index whose single key part is the plain column.
const sql::IndexSchema* ann_index_on(const sql::TableSchema& t, std::uint16_t column) {
  for (const sql::IndexSchema& ix : t.indexes) {
    if (!ix.kind.inverted || ix.kind.inv.kind != sql::InvertedKind::Kind::Ann) continue;
    // The size is tested before part 0 is read, and the column before it is dereferenced; a part
    // without a column does not match.
    if (ix.key_parts.size() == 1 && ix.key_parts[0].column && *ix.key_parts[0].column == column) return &ix;
  }
  return nullptr;
}

// What the read phase hands to the build and the write.
struct SnapshotRead {
  // A copy, because the catalog load of the write transaction may replace the schema that
  // find_table pointed to.
  sql::TableSchema table;
  std::string definition;  // the table's catalog record
  exec::AnnIndexDecl decl;
  exec::AnnRootStamp root;
  exec::AnnScanOutput scan;
};

// Makes the checks on name, column type, key and index before the scan, so a refused request reads
// no rows. The snapshot is local and ends on return, which leaves no read transaction open during
// the build.
Result<SnapshotRead, SqlError> read_in_snapshot(Connection& c, storage::Database& db, const CancelTokenRef& token,
                                                std::string_view table, std::string_view column) {
  const std::string name = catalog::fold_name(table);
  storage::ReadTxn snapshot = db.begin_read();
  snapshot.set_cancel(token);
  VIDU_TRY(catalog::reload_catalog(c.catalog, db, snapshot));
  if (c.catalog.volatile_expression_note) return Err{recovery_refusal(c.catalog)};
  // A name whose TEMP target differs from the name itself stands for a TEMP table and is refused
  // before the ordinary lookup could resolve it.
  if (const std::string* target = catalog::temp_table_target(c.catalog, name); target != nullptr && *target != name)
    return Err{SqlError::invalid_value("persist_ann_index: TEMP tables are not persistable")};
  const sql::TableSchema* found = catalog::find_table(c.catalog, name);
  if (found == nullptr) return Err{SqlError::table_not_found(name)};
  SnapshotRead out;
  out.table = *found;
  const sql::TableSchema& t = out.table;
  out.definition = VIDU_TRY(sql::encode_table_schema(t));
  const std::uint16_t position = VIDU_TRY(column_position(t, column));
  if (t.columns[position].data_type.tag != sql::ValueTag::Vector)
    return Err{SqlError::invalid_value("column `" + std::string(column) + "` is not VECTOR(N)")};
  // The size is tested first, so a table without a primary key is refused here and primary_key[0]
  // is never read from an empty list.
  if (t.primary_key.size() != 1 || t.columns[t.primary_key[0]].data_type.tag != sql::ValueTag::Integer)
    return Err{SqlError::invalid_value(
        "ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)")};
  const sql::IndexSchema* ix = ann_index_on(t, position);
  if (ix == nullptr) return Err{SqlError::invalid_value("no ANN index declared on `" + std::string(column) + "`")};
  out.decl = exec::ann_index_decl(t, *ix);
  VIDU_TRY(poll(token));
  // There are two layers to unwrap: a storage error, and then a successful lookup that found no
  // root.
  auto root = snapshot.table_root(t.name);
  if (!root.ok()) return Err{SqlError(std::move(root).error())};
  if (!*root) return Err{SqlError::invalid_value("table vanished during ANN persist")};
  out.root = exec::AnnRootStamp{(*root)->first, (*root)->second};
  out.scan = VIDU_TRY(exec::ann_segment_fingerprint(snapshot, t, out.decl));
  return out;
}

}  // namespace

Result<std::optional<exec::AnnCacheStatus>, SqlError> ann_cache_status(Connection& c, std::string_view table,
                                                                       std::string_view column) {
  VIDU_TRY(c.refresh_catalog_if_idle());
  // Held until the status has been read, because t points into the connection's catalog.
  SharedUse use(c);
  const sql::TableSchema* t = catalog::find_table(c.catalog, table);
  if (t == nullptr) return Err{SqlError::table_not_found(std::string(table))};
  const std::uint16_t position = VIDU_TRY(column_position(*t, column));
  // The registry is asked under the stored table name, not the spelling the caller used.
  return exec::ann_cache_status(*catalog::state_registry_of(*c.database), t->name, position);
}

Result<exec::AnnSegmentManifest, SqlError> persist_ann_index(Connection& c, std::string_view table,
                                                             std::string_view column) {
  storage::Database& db = *c.database;
  const CancelTokenRef token = db.current_cancel_token();
  VIDU_TRY(poll(token));
  // Persisting begins and commits a write transaction of its own, so it is refused before the
  // connection is taken or anything is read.
  if (c.in_transaction())
    return Err{SqlError::invalid_value("persist_ann_index: not allowed inside an explicit transaction")};
  ExclusiveUse use(c);
  SnapshotRead read = VIDU_TRY(read_in_snapshot(c, db, token, table, column));
  VIDU_TRY(poll(token));
  // Only the scan is moved out of read; the table, the definition and the declaration are needed
  // again below.
  exec::AnnPersistBuild build =
      VIDU_TRY(exec::build_ann_persist(std::move(read.scan), read.decl, read.root, token.get()));

  VIDU_TRY(poll(token));
  auto begun = db.begin_write();
  if (!begun.ok()) return Err{SqlError(std::move(begun).error())};
  storage::WriteTxn txn = std::move(begun).value();
  // Polled again so that a cancel arriving while the write transaction was being opened is seen
  // before the catalog is reloaded.
  VIDU_TRY(poll(token));
  std::optional<catalog::CatalogSnapshot> copy = VIDU_TRY(catalog::load_catalog(c.catalog, db, txn));
  // Collects every failure between the catalog load and the commit in one result. Returning
  // directly from the outer function at these points would skip putting the catalog back.
  auto write = [&]() -> Result<void, SqlError> {
    if (c.catalog.volatile_expression_note) return Err{recovery_refusal(c.catalog)};
    const sql::TableSchema* now = catalog::find_stored_table(c.catalog, read.table.name);
    // Comparing encoded records catches every change that shows in the table's record, and a
    // dropped table counts as a change too.
    if (now == nullptr || VIDU_TRY(sql::encode_table_schema(*now)) != read.definition)
      return Err{SqlError::invalid_value(
          "table definition changed while the ANN index was being built; retry persistence")};
    VIDU_TRY(exec::write_ann_segment(txn, read.table, build));
    return poll(token);
  };
  auto written = write();
  // Set only by a successful commit, so the dereference after the failure branch always finds a
  // value.
  std::optional<std::uint64_t> counter;
  if (written.ok()) {
    auto committed = txn.commit();
    if (!committed.ok()) written = Err{SqlError(std::move(committed).error())};
    else counter = *committed;
  }
  if (!written.ok()) {
    if (copy) catalog::install_catalog(c.catalog, std::move(*copy));
    return Err{std::move(written).error()};
  }
  // Copied before build is moved into the registry, since the manifest is also the return value.
  const exec::AnnSegmentManifest manifest = build.manifest;
  exec::install_persisted_ann_state(*catalog::state_registry_of(db), read.table, read.decl, std::move(build),
                                    catalog::CommitCounter{*counter});
  return manifest;
}

}  // namespace viduvurar::connection
