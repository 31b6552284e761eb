/*
 * Carries one statement from the choice of its transaction down to the executor that runs it. An
 * idle connection gets a transaction placed in its slot, then the guard, the name check, the
 * evaluation context and the dispatch follow in that order, and the outermost function commits or
 * undoes on the way back. The slot and statement_owns_txn are the state these layers share: the
 * guard uses them to tell an explicit transaction from one begun just for this statement. Errors
 * come back as results, while an exception also clears the slot before it travels on.
 */
#include "sql/interruptible_sort.hpp"
#include "sql/connection/statement_guard.hpp"

#include <optional>
#include <utility>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/connection/concurrent_ddl.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/connection/temp_tables.hpp"
#include "sql/connection/transactions.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/bind/name_check.hpp"
#include "sql/txn_state.hpp"

namespace viduvurar::connection {

namespace {

// Transaction control evaluates no expression, so it needs no statement
// context; a COMMIT with deferred foreign-key checks decodes rows (virtual
// columns may read the context) and keeps it.
bool evaluates_nothing(const Connection& c, const sql::Statement& s) {
  if (s.is<sql::stmt::Commit>()) {
    // With no write transaction, no SQL state on it or an empty list of checks, the COMMIT has no
    // rows to decode.
    const storage::WriteTxn* write = c.txn_slot.write();
    const sql::SqlTxnState* state = write == nullptr ? nullptr : sql::find_txn_state(*write);
    return state == nullptr || state->fk_checks.empty();
  }
  return s.is<sql::stmt::Begin>() || s.is<sql::stmt::Rollback>() || s.is<sql::stmt::Savepoint>() ||
         s.is<sql::stmt::ReleaseSavepoint>() || s.is<sql::stmt::RollbackTo>();
}

// What a failed statement-owned transaction puts back.
struct RestorePoint {
  // At most one of the two snapshots is restored, the full catalog taking precedence. Both stay
  // empty for a read, where only the TEMP list can need cutting back.
  std::optional<catalog::CatalogSnapshot> catalog;
  std::optional<catalog::WrittenTablesSnapshot> written;
  std::size_t temp_count = 0;

  void restore(Connection& c) {
    if (catalog) {
      catalog::install_catalog(c.catalog, std::move(*catalog));
    } else if (written) {
      catalog::restore_written_tables(c.catalog, std::move(*written));
    }
    // New TEMP names are appended, so cutting the list to its former length removes just those the
    // failed statement added.
    if (c.temp_tables.size() > temp_count) c.temp_tables.resize(temp_count);
  }
};

// Sets `statement_owns_txn` for the length of the run, also when an
// internal failure unwinds through it.
class OwnedTxnFlag {
 public:
  // The destructor writes false rather than an earlier value, so these scopes must not be nested
  // on one connection.
  explicit OwnedTxnFlag(Connection& c) : c_(c) { c_.statement_owns_txn = true; }
  ~OwnedTxnFlag() { c_.statement_owns_txn = false; }
  OwnedTxnFlag(const OwnedTxnFlag&) = delete;
  OwnedTxnFlag& operator=(const OwnedTxnFlag&) = delete;

 private:
  Connection& c_;
};

}  // namespace

Result<ExecutionResult, sql::SqlError> execute_in_implicit_txn(Connection& c, const sql::Statement& s,
                                                               StatementExecution& x) {
  // A slot in use means a transaction is already open, so none is begun here and the commit stays
  // with whoever opened it.
  if (!c.txn_slot.idle() || is_session_statement(s))
    return run_statement_guarded(c, s, x, is_transaction_control(s));
  // The two concurrent statements take their snapshot and their write
  // transaction themselves: the slot stays empty.
  if (is_concurrent_ddl(s)) return run_statement_guarded(c, s, x, false);

  storage::Database& db = *c.database;
  RestorePoint restore;
  if (statement_is_mutating(s)) {
    auto begun = db.begin_write_boxed();
    if (!begun.ok()) return Err{sql::SqlError(std::move(begun).error())};
    auto txn = std::move(begun).value();
    // The catalog is loaded before the transaction enters the slot, so an error up to here returns
    // with the slot still idle.
    auto loaded = catalog::load_catalog(c.catalog, db, *txn);
    if (!loaded.ok()) return Err{std::move(loaded).error()};
    restore.catalog = std::move(*loaded);
    c.txn_slot.put_write(std::move(txn));
    // Loading may already have yielded a snapshot to go back to. If not, one is taken now, before
    // the statement runs: the whole catalog for a catalog kind, also under EXPLAIN ANALYZE, and
    // only the written-table sets for the rest.
    if (!restore.catalog) {
      if (is_catalog_kind(effective_statement(s))) {
        restore.catalog = catalog::clone_catalog(c.catalog);
      } else {
        restore.written = catalog::snapshot_written_tables(c.catalog);
      }
    }
  } else {
    c.txn_slot.put_read(db.begin_read());
    if (x.budget) c.txn_slot.read()->swap_budget(x.budget);
    if (auto reloaded = catalog::reload_catalog(c.catalog, db, *c.txn_slot.read()); !reloaded.ok()) {
      // Without this the next statement would find the slot occupied and take the leftover
      // snapshot for an explicit transaction.
      c.txn_slot.clear();
      return Err{std::move(reloaded).error()};
    }
  }
  restore.temp_count = c.temp_tables.size();

  Result<ExecutionResult, sql::SqlError> out = ExecutionResult::empty();
  try {
    OwnedTxnFlag owned(c);
    out = run_statement_guarded(c, s, x, false);
  } catch (...) {
    // An internal failure: nothing of the transaction is kept.
    c.txn_slot.clear();
    restore.restore(c);
    throw;
  }

  // The write transaction leaves the slot before the commit, so the connection is idle again
  // however the commit ends.
  std::unique_ptr<storage::WriteTxn> write = c.txn_slot.take_write();
  const bool read = c.txn_slot.read() != nullptr;
  if (!write && !read) throw ConnectionMisuse("statement owns its transaction");
  if (out.ok() && write) {
    // Foreign-key checks still pending are settled before the commit. A violation turns the
    // success into an error, which skips the commit and leads to the restore below.
    if (auto checked = exec::insert::check_pending_foreign_keys(*write, c.catalog); !checked.ok())
      out = Err{std::move(checked).error()};
  }
  if (out.ok() && write) {
    auto committed = catalog::commit_sql_txn(std::move(*write), c.catalog);
    if (committed.ok()) {
      // Committing through here keeps the catalog in step with the file.
      if (c.catalog.tree_fingerprints && c.catalog.loaded_generation == c.catalog.generation)
        c.catalog.loaded_commit_count = *committed;
    } else {
      out = Err{std::move(committed).error()};
    }
  }
  // The transaction is released before the drain, which may begin a write transaction of its own
  // on the same database.
  write.reset();
  c.txn_slot.drop_read();
  if (!out.ok()) restore.restore(c);
  drain_temp_drops(db);
  return out;
}

Result<ExecutionResult, sql::SqlError> run_statement_guarded(Connection& c, const sql::Statement& s,
                                                             StatementExecution& x, bool transaction_control) {
  if (auto refused = recovery_gate(c.catalog, s)) return Err{std::move(*refused)};
  drain_temp_drops(*c.database);
  storage::WriteTxn* write = c.txn_slot.write();
  // A transaction the statement has just begun already carries the
  // database's current token.
  CancelTokenRef& token = x.token;
  // Outside a statement-owned transaction each statement picks up the database's current token, so
  // a long explicit transaction does not keep the one it started with.
  if (!c.statement_owns_txn) token = c.database->current_cancel_token();
  else if (write != nullptr) token = write->cancel();
  else if (const storage::ReadTxn* read = c.txn_slot.read()) token = read->cancel();
  if (write != nullptr && !transaction_control) {
    if (auto refused = poison_refusal(*write)) return Err{std::move(*refused)};
  }
  // An explicit transaction receives the fresh token too, so work done through it sees the same
  // cancellation as the checks here.
  if (!c.statement_owns_txn) {
    if (write != nullptr) write->set_cancel(token);
    if (storage::ReadTxn* read = c.txn_slot.read()) read->set_cancel(token);
  }
  if (!transaction_control && is_tripped(token)) return Err{sql::SqlError::interrupted()};

  const bool in_explicit = !c.txn_slot.idle() && !c.statement_owns_txn && !transaction_control;
  std::optional<std::pair<SessionSettings, std::optional<SavedSessions>>> zone_before;
  // The zone settings are copied before the statement runs, because a SET TIME ZONE that succeeds
  // but is found cancelled afterwards has already changed the session.
  if (in_explicit && s.is<sql::stmt::SetTimezone>()) zone_before.emplace(c.session.zone_only(), c.session_saved);

  Result<ExecutionResult, sql::SqlError> out = execute_statement_in_context(c, s, x);

  if (out.ok() && in_explicit && is_tripped(token)) {
    out = Err{sql::SqlError::interrupted()};
    if (zone_before) {
      c.session = std::move(zone_before->first);
      c.session_saved = std::move(zone_before->second);
    }
  }
  drain_temp_drops(*c.database);
  return out;
}

Result<void, sql::SqlError> check_names_once(Connection& c, const sql::Statement& s) {
  NamesCheckSlot& slot = c.names_check;
  // The slot is matched by the statement's address, so a rewritten copy of the cached statement is
  // checked in full. Only a pass is recorded. For example, a pass under generation 7 is reused
  // while the catalog stays at 7, and a change to 8 brings the check back.
  const bool cached = slot.statement == &s;
  if (cached && slot.passed && slot.generation == c.catalog.generation) return {};
  VIDU_TRY(bind::check_statement_names(s, c.catalog));
  if (cached) {
    slot.passed = true;
    slot.generation = c.catalog.generation;
  }
  return {};
}

eval::StatementInputs statement_inputs_of(Connection& c) {
  return eval::statement_inputs(c.session.time_zone, c.txn_clock, c.session.pinned_date);
}

Result<ExecutionResult, sql::SqlError> execute_statement_in_context(Connection& c, const sql::Statement& s,
                                                                    StatementExecution& x) {
  // Names are checked ahead of both routes below, so a compiled plan does not run for a statement
  // that fails the check.
  VIDU_TRY(check_names_once(c, s));
  // A compiled plan that reads nothing of the context runs before it is
  // installed; when it declines, the statement runs below under the full
  // context (the general executor it falls back to may read every slot).
  if (auto done = VIDU_TRY(dispatch_without_context(c, s, x))) return std::move(*done);
  if (evaluates_nothing(c, s)) return execute_statement(c, s, x);
  // The scope lives until execute_statement has returned, so the context covers the whole run and
  // is taken down on errors and exceptions alike.
  eval::StatementContextScope scope(statement_inputs_of(c));
  return execute_statement(c, s, x);
}

Result<ExecutionResult, sql::SqlError> execute_statement(Connection& c, const sql::Statement& s,
                                                         StatementExecution& x) {
  // TEMP creation and renaming come first because they must swap the user's name for the internal
  // one. Both then pass a rewritten copy on to the general executors.
  if (const auto* ct = s.as<sql::CreateTableStmt>(); ct != nullptr && ct->temporary)
    return execute_create_temp_table(c, *ct, x);
  if (const auto* at = s.as<sql::AlterTableStmt>();
      at != nullptr && at->op.kind == sql::AlterTableOp::Kind::RenameTable &&
      catalog::temp_table_target(c.catalog, at->table) != nullptr)
    return execute_rename_temp_table(c, *at, x);
  // These act on the connection itself and return before the slot is examined, since a BEGIN, for
  // instance, arrives with it empty.
  if (const auto* b = s.as<sql::stmt::Begin>()) return execute_begin(c, *b);
  if (s.is<sql::stmt::Commit>()) return execute_commit(c);
  if (s.is<sql::stmt::Rollback>()) return execute_rollback(c);
  if (const auto* sp = s.as<sql::stmt::Savepoint>()) return execute_savepoint(c, sp->name);
  if (const auto* r = s.as<sql::stmt::ReleaseSavepoint>()) return execute_release_savepoint(c, r->name);
  if (const auto* r = s.as<sql::stmt::RollbackTo>()) return execute_rollback_to(c, r->name);
  if (const auto* z = s.as<sql::stmt::SetTimezone>()) return execute_set_time_zone(c, *z);

  Result<ExecutionResult, sql::SqlError> out = ExecutionResult::empty();
  if (storage::ReadTxn* read = c.txn_slot.read()) {
    // Reached in an explicit read-only transaction; the implicit road gives a mutating statement a
    // write transaction.
    if (statement_is_mutating(s))
      return Err{sql::SqlError::unsupported("cannot execute mutating statement inside a read-only transaction")};
    out = execute_read_only_statement(*read, c, s, x);
  } else if (storage::WriteTxn* write = c.txn_slot.write()) {
    // The savepoint is taken before the statement changes anything, and if that fails the
    // statement is not run.
    if (statement_is_mutating(s) || s.is<sql::InsertStmt>()) VIDU_TRY(take_statement_savepoint(c));
    out = dispatch_statement(*write, c, s, x);
  } else {
    // An empty slot is how the concurrent DDL statements arrive, as they manage their own
    // transactions.
    out = execute_outside_transaction(*c.database, c, s, x.parameters);
  }
  // The alias goes only after a successful drop, so a failed one leaves the TEMP table reachable
  // by its user name.
  if (out.ok()) {
    if (const auto* d = s.as<sql::DropTableStmt>()) {
      // A dropped TEMP table's user name reaches the permanent table again.
      (void)remove_temp_alias(c.catalog, d->name);
    }
  }
  return out;
}

}  // namespace viduvurar::connection
