/*
 * Runs the concurrent forms of CREATE INDEX and REFRESH MATERIALIZED VIEW in two phases: rows are
 * read under a read snapshot, and the result is stored in a write transaction begun afterwards.
 * Other writers may commit in between, so the second phase loads the catalog again and does not
 * take the first phase's view for granted. Index entries are reused only if the committed
 * transaction id is unchanged; a refresh hands on the encoded definitions its rows came from. If
 * the second phase ends without a commit after that load, restore_catalog puts the connection's
 * catalog back.
 */
#include "sql/connection/concurrent_ddl.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/create_table.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/catalog/table_record_writer.hpp"
#include "sql/exec/index/index_build_expressions.hpp"
#include "sql/exec/ddl/create_index.hpp"
#include "sql/exec/ddl/matview_query.hpp"
#include "sql/exec/ddl/matviews.hpp"

namespace viduvurar::connection {

namespace {

using sql::SqlError;

// Kept per thread, so a hook fires only for statements run on the thread that set it.
thread_local std::function<void()> tl_between_phases;

void between_phases() {
  // Calling an empty std::function throws, so an unset hook has to be skipped.
  if (tl_between_phases) tl_between_phases();
}

// Asked after each catalog load, because the note can appear or vanish between the two phases.
Result<void, SqlError> gate(const catalog::Catalog& c) {
  if (c.volatile_expression_note) return Err{recovery_refusal(c)};
  return {};
}

// The view borrows the bytes, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The definition record of the table the statement names, read through
// `get` (a snapshot's or the write transaction's); TableNotFound when absent.
template <class Txn>
Result<sql::TableSchema, SqlError> read_table_definition(Txn& txn, const catalog::Catalog& c,
                                                         const sql::CreateIndexStmt& s) {
  const std::string table = exec::resolve_index_table(c, s.table_name);
  auto record = txn.get(catalog::kSchemaTree, as_bytes_of(table));
  if (!record.ok()) {
    // This lookup is for the schema tree, not the user's table. If the tree does not exist, no
    // table does, so the error is reported under the name in the statement.
    if (record.error().is(storage::StorageError::Kind::TableNotFound)) return Err{SqlError::table_not_found(s.table_name)};
    return Err{SqlError(std::move(record).error())};
  }
  if (!*record) return Err{SqlError::table_not_found(s.table_name)};
  return catalog::decode_table_schema(as_text(**record));
}

// Puts the connection's catalog back after a phase two that did not commit.
void restore_catalog(Connection& c, std::optional<catalog::CatalogSnapshot>& copy,
                     std::optional<catalog::WrittenTablesSnapshot>& written) {
  // The full copy wins when both are present. The chosen copy is moved out, so this may run only
  // once per attempt.
  if (copy) {
    catalog::install_catalog(c.catalog, std::move(*copy));
  } else if (written) {
    catalog::restore_written_tables(c.catalog, std::move(*written));
  }
}

}  // namespace

bool is_concurrent_ddl(const sql::Statement& s) {
  if (const auto* ci = s.as<sql::CreateIndexStmt>()) return ci->concurrently;
  if (const auto* r = s.as<sql::RefreshMatviewStmt>()) return r->concurrently;
  return false;
}

void set_between_phases_hook(std::function<void()> hook) { tl_between_phases = std::move(hook); }

Result<ExecutionResult, SqlError> create_index_concurrently(storage::Database& db, Connection& c,
                                                            const sql::CreateIndexStmt& s) {
  const CancelTokenRef token = db.current_cancel_token();
  const std::string index_name = catalog::fold_name(s.index_name);
  std::optional<catalog::IndexEntries> collected;
  // Outlives the block below so that the write transaction can tell whether anything was committed
  // since the snapshot.
  std::uint64_t snapshot_txn = 0;
  {
    storage::ReadTxn snapshot = db.begin_read();
    snapshot.set_cancel(token);
    VIDU_TRY(catalog::reload_catalog(c.catalog, db, snapshot));
    VIDU_TRY(gate(c.catalog));
    snapshot_txn = snapshot.snapshot_txn();
    const sql::TableSchema t = VIDU_TRY(read_table_definition(snapshot, c.catalog, s));
    // An index that already exists is no error yet: the entries stay uncollected, and phase two
    // decides from the definition current by then.
    if (catalog::find_index(t, index_name) == nullptr) {
      const sql::IndexSchema ix = VIDU_TRY(exec::validate_create_index(s, t, index_name));
      VIDU_TRY(exec::check_index_expr_types(c.catalog, t, ix, token));
      const catalog::IndexBuildInput input = VIDU_TRY(exec::prepare_index_build(t, ix, token));
      collected = VIDU_TRY(exec::collect_index_entries_read(input, snapshot, t.name));
    }
  }
  // The snapshot's block has closed, so no transaction of this function is open while the hook
  // runs.
  between_phases();
  auto begun = db.begin_write();
  if (!begun.ok()) return Err{SqlError(std::move(begun).error())};
  storage::WriteTxn txn = std::move(begun).value();
  std::optional<catalog::CatalogSnapshot> copy = VIDU_TRY(catalog::load_catalog(c.catalog, db, txn));
  std::optional<catalog::WrittenTablesSnapshot> written;
  // Has three outcomes: an error, an empty optional when there is nothing to do, and the new table
  // definition when a commit is due.
  auto phase_two = [&]() -> Result<std::optional<sql::TableSchema>, SqlError> {
    VIDU_TRY(gate(c.catalog));
    sql::TableSchema t = VIDU_TRY(read_table_definition(txn, c.catalog, s));
    if (catalog::find_index(t, index_name) != nullptr) {
      // The empty optional leads to a successful statement that commits nothing.
      if (s.if_not_exists) return std::optional<sql::TableSchema>();
      return Err{SqlError::index_already_exists(s.index_name)};
    }
    // Validated afresh against the definition read in this transaction, since the table may have
    // been altered after the snapshot.
    sql::IndexSchema ix = VIDU_TRY(exec::validate_create_index(s, t, index_name));
    VIDU_TRY(exec::check_index_expr_types(c.catalog, t, ix, txn.cancel()));
    const catalog::IndexBuildInput input = VIDU_TRY(exec::prepare_index_build(t, ix, txn.cancel()));
    const std::string tree = catalog::index_tree_name(t.name, index_name);
    VIDU_TRY(catalog::ensure_schema_tree(txn));
    // The tree has to exist before write_index_batch can fill it.
    VIDU_TRY(txn.create_table(tree));
    // With a snapshot at transaction 7, the entries are kept while the last commit is still 7; if
    // it is 8, rows may have changed and are collected again. Entries are also missing when phase
    // one saw an index of this name that has since been dropped.
    if (!collected || txn.committed().txn_id != snapshot_txn) {
      // Drops the stale entries first, so that two full sets are not held in memory during the
      // second scan.
      collected.reset();
      collected = VIDU_TRY(exec::collect_index_entries_write(input, txn, t.name));
    }
    VIDU_TRY(catalog::write_index_batch(std::move(*collected), ix, txn.cancel(), txn, tree));
    // The batch still needs ix, so it is moved only now, and the push comes before the store so
    // that the written record includes the new index.
    t.indexes.push_back(std::move(ix));
    VIDU_TRY(catalog::store_table_schema(txn, t));
    return std::optional<sql::TableSchema>(std::move(t));
  };
  auto done = phase_two();
  if (!done.ok()) {
    restore_catalog(c, copy, written);
    return Err{std::move(done).error()};
  }
  // The write transaction is left uncommitted here, and the catalog goes back to its state before
  // the load.
  if (!*done) {
    restore_catalog(c, copy, written);
    return ExecutionResult::empty();
  }
  auto committed = catalog::commit_sql_txn(std::move(txn), c.catalog);
  if (!committed.ok()) {
    restore_catalog(c, copy, written);
    return Err{std::move(committed).error()};
  }
  // Done only after the commit, so that the connection never shows an index whose commit failed.
  catalog::catalog_put_table(c.catalog, std::move(**done));
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> refresh_matview_concurrently(storage::Database& db, Connection& c,
                                                               const sql::RefreshMatviewStmt& s,
                                                               std::span<const sql::Value> parameters) {
  const CancelTokenRef token = db.current_cancel_token();
  std::string record_bytes, table_bytes;
  exec::MatviewRows rows;
  {
    storage::ReadTxn snapshot = db.begin_read();
    snapshot.set_cancel(token);
    VIDU_TRY(catalog::reload_catalog(c.catalog, db, snapshot));
    VIDU_TRY(gate(c.catalog));
    const catalog::MatviewDefinition* found = catalog::find_matview(c.catalog, s.name);
    if (found == nullptr) return Err{SqlError::table_not_found(s.name)};
    // Copied so that the steps below do not depend on an entry inside the catalog.
    const catalog::MatviewDefinition record = *found;
    if (!record.populated)
      return Err{SqlError::unsupported(fmt::format(
          "REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view '{}' is not populated",
          s.name))};
    const sql::TableSchema* t = catalog::find_table(c.catalog, record.storage_table);
    if (t == nullptr) return Err{SqlError::table_not_found(record.storage_table)};
    if (!exec::has_unique_index(*t))
      return Err{SqlError::unsupported(fmt::format(
          "cannot refresh materialized view '{}' concurrently \u2014 it requires a UNIQUE index", s.name))};
    // Both records are encoded from the same snapshot that the query reads, which ties the rows to
    // the definitions they were computed under.
    record_bytes = VIDU_TRY(catalog::encode_definition_record(record));
    table_bytes = VIDU_TRY(sql::encode_table_schema(*t));
    const sql::SelectQuery query = VIDU_TRY(exec::parse_matview_definition(record.select_sql));
    exec::MatviewQueryResult result = VIDU_TRY(exec::run_matview_query_read(snapshot, c.catalog, query, parameters));
    // The width matters only when there are rows to store; an empty result passes with any number
    // of columns.
    if (!result.rows.empty()) VIDU_TRY(exec::check_matview_width(result.names.size()));
    rows = std::move(result.rows);
  }
  between_phases();
  auto begun = db.begin_write();
  if (!begun.ok()) return Err{SqlError(std::move(begun).error())};
  storage::WriteTxn txn = std::move(begun).value();
  std::optional<catalog::CatalogSnapshot> copy = VIDU_TRY(catalog::load_catalog(c.catalog, db, txn));
  // Taken right after the load, before the refresh can change the catalog. restore_catalog falls
  // back on it when the load returned no full copy.
  std::optional<catalog::WrittenTablesSnapshot> written = catalog::snapshot_written_tables(c.catalog);
  bool committed = false;
  // A refusal by the gate skips the refresh and leaves committed false, so the catalog is still
  // put back below.
  auto done = gate(c.catalog);
  if (done.ok())
    done = exec::refresh_matview_in_txn(txn, c.catalog, s.name, record_bytes, table_bytes, rows, committed);
  // Decided by committed and not by done: if an error is reported after the commit, the catalog
  // must keep matching the stored data.
  if (!committed) restore_catalog(c, copy, written);
  if (!done.ok()) return Err{std::move(done).error()};
  return ExecutionResult::empty();
}

}  // namespace viduvurar::connection
