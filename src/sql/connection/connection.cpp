/*
 * Opens and ends a session over a shared database and passes its SQL on to the execution code.
 * Opening builds the catalog from a snapshot, sweeps leftover TEMP tables, reloads the catalog and
 * finishes legacy upkeep in a write transaction before handing the connection out. Afterwards the
 * connection is marked in use through two scope guards, which share one counter and throw on a
 * conflict. The destructor abandons an open transaction and hands the TEMP tables to the
 * database's queue.
 */
#include "sql/connection/connection.hpp"

#include <atomic>
#include <utility>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/connection/execute.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/connection/temp_tables.hpp"
#include "sql/connection/text_execution.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::connection {

namespace {
std::atomic<std::uint64_t> g_connections_opened{0};
}  // namespace

// Only the low 32 bits of each argument survive: a clock of 0x100000005 and a counter of 3 give
// 0x0000000500000003.
std::uint64_t make_connection_id(std::int64_t wall_micros, std::uint64_t counter) noexcept {
  const auto high = static_cast<std::uint64_t>(wall_micros) & 0xFFFF'FFFFull;
  return (high << 32) | (counter & 0xFFFF'FFFFull);
}

// The check comes before the write, so a refused guard leaves the current user's count untouched,
// and its destructor, which would reset the count to 0, does not run.
ExclusiveUse::ExclusiveUse(Connection& c) : c_(c) {
  if (c.in_use != 0) throw ConnectionMisuse("connection is already in use");
  c.in_use = -1;
}

// Readers stack: with two inside, in_use goes from 2 to 3, and an exclusive guard is refused until
// all have left.
SharedUse::SharedUse(Connection& c) : c_(c) {
  if (c.in_use < 0) throw ConnectionMisuse("connection is in exclusive use");
  ++c.in_use;
}

Result<std::unique_ptr<Connection>, sql::SqlError> Connection::open(std::shared_ptr<storage::Database> database) {
  std::unique_ptr<Connection> c(new Connection());
  // Set before anything can fail: an early error return destroys the half-opened connection, and
  // its destructor dereferences the database.
  c->database = std::move(database);
  storage::Database& db = *c->database;
  drain_temp_drops(db);
  {
    storage::ReadTxn snapshot = db.begin_read();
    c->catalog = VIDU_TRY(catalog::refresh_catalog(catalog::state_registry_of(db), snapshot));
  }
  queue_leftover_temp_tables(db, c->catalog);
  {
    // The sweep may have dropped tables; cheap when nothing was committed.
    storage::ReadTxn snapshot = db.begin_read();
    VIDU_TRY(catalog::reload_catalog(c->catalog, db, snapshot));
  }
  // Pending upkeep of a legacy catalog (constraint indexes it lacks) is
  // completed before the connection exists.
  if (c->catalog.constraint_index_note || c->catalog.primary_key_index_note) {
    auto begun = db.begin_write();
    if (!begun.ok()) return Err{sql::SqlError(std::move(begun).error())};
    storage::WriteTxn txn = std::move(begun).value();
    auto loaded = catalog::load_catalog(c->catalog, db, txn);
    if (!loaded.ok()) return Err{std::move(loaded).error()};
    // Commits only when the load returned a value; otherwise the write transaction ends
    // uncommitted with the block.
    if (loaded->has_value()) VIDU_TRY(catalog::commit_sql_txn(std::move(txn), c->catalog));
  }
  const std::uint64_t counter = g_connections_opened.fetch_add(1);
  c->connection_id = make_connection_id(eval::system_time_micros(), counter);
  return c;
}

Connection::~Connection() {
  if (in_use != 0) {
    // Ending a connection in use is misuse; a destructor cannot report it,
    // so the transaction is still abandoned and the process goes on.
    in_use = 0;
  }
  std::vector<std::string> temps = std::move(temp_tables);
  // The transaction must end before the TEMP drops are queued: a write transaction still in the
  // slot would hold the writer those drops need.
  txn_slot.clear();
  savepoints.clear();
  // The TEMP tables go to the database's queue and are dropped now when
  // no other connection holds the writer, else by a later drain.
  queue_temp_drops(*database, std::move(temps));
}

Result<ExecutionResult, sql::SqlError> Connection::execute(std::string_view sql,
                                                           std::span<const sql::Value> parameters) {
  return connection_execute(*this, sql, parameters);
}

Result<ExecutionResult, sql::SqlError> Connection::execute_text(std::string_view sql) { return execute_sql(*this, sql); }

Connection::ScriptOutcome Connection::execute_script(std::string_view sql) {
  ScriptOutcome out;
  auto parsed = sql::parse_script(sql, false);
  if (!parsed.ok()) {
    out.error = std::move(parsed).error();
    return out;
  }
  return execute_statements(*this, *parsed);
}

Connection::ScriptOutcome execute_statements(Connection& c, std::span<const sql::Statement> statements) {
  Connection::ScriptOutcome out;
  for (const sql::Statement& statement : statements) {
    ExclusiveUse use(c);
    StatementExecution x = statement_execution({});
    auto r = execute_in_implicit_txn(c, statement, x);
    if (!r.ok()) {
      out.error = std::move(r).error();
      return out;
    }
    out.results.push_back(std::move(r).value());
  }
  return out;
}

std::vector<std::string> Connection::table_names() {
  SharedUse use(*this);
  std::vector<std::string> names;
  names.reserve(catalog.tables.size());
  for (const auto& [name, table] : catalog.tables) names.push_back(name);
  return names;
}

std::optional<sql::TableSchema> Connection::table_schema(std::string_view name) {
  SharedUse use(*this);
  const sql::TableSchema* t = catalog::find_table(catalog, name);
  if (t == nullptr) return std::nullopt;
  return *t;
}

Result<void, sql::SqlError> Connection::refresh_catalog_if_idle() {
  ExclusiveUse use(*this);
  // An open transaction keeps the catalog it works with; the call then succeeds without reading
  // anything.
  if (!txn_slot.idle()) return {};
  storage::ReadTxn snapshot = database->begin_read();
  return catalog::reload_catalog(catalog, *database, snapshot);
}

}  // namespace viduvurar::connection
