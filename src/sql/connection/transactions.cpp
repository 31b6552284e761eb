/*
 * These functions move a connection between idle, a read snapshot and a write transaction, held in
 * c.txn_slot. execute_begin fills the slot and records the session zones, the clock and the TEMP
 * aliases; commit, rollback and abandon empty it and pass through end_txn_session, which clears
 * those records. When changes are thrown away, reload_from_last_commit replaces the in-memory
 * catalog, which may describe tables the file no longer has. take_statement_savepoint must run
 * before a statement changes anything, since execute_rollback_to can restore only what it
 * captured. Setting the time zone takes part because its effect depends on how the transaction
 * ends.
 */
#include "sql/connection/transactions.hpp"

#include <cstdlib>
#include <utility>

#include "fmt/format.h"
#include "sql/catalog/sql_commit.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/session_zone_guard.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/eval/datetime_functions.hpp"
#include "sql/catalog/names.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::connection {

namespace {

// A catalog read from the last commit, installed in place of the
// connection's: its generation above the old one, the TEMP aliases whose
// tables still exist carried over, then those of `begin_aliases` (the map
// BEGIN found) whose tables exist and whose names are free.
Result<void, sql::SqlError> reload_from_last_commit(Connection& c,
                                                    const catalog::NameMap<std::string>& begin_aliases = {}) {
  storage::ReadTxn snapshot = c.database->begin_read();
  catalog::Catalog fresh = VIDU_TRY(catalog::refresh_catalog(catalog::state_registry_of(*c.database), snapshot));
  // The generation must rise even if the committed one is lower, because cached statements are
  // matched by equality with it. With 7 in the connection and 5 in the file the result is 8; a
  // fresh 9 stays 9.
  if (fresh.generation <= c.catalog.generation) fresh.generation = c.catalog.generation + 1;
  catalog::check_index_owner_map(fresh, c.catalog);
  // A TEMP table dropped inside the discarded transaction exists again in the last commit, though
  // the current alias map may have lost its name. The map from BEGIN brings it back.
  for (const auto& [alias, target] : begin_aliases)
    if (fresh.tables.find(catalog::fold_name(target)) != fresh.tables.end()) fresh.table_aliases.try_emplace(alias, target);
  // Installed last, so a failed refresh leaves the connection's catalog as it was.
  c.catalog = std::move(fresh);
  return {};
}

}  // namespace

void end_txn_session(Connection& c, bool committed) {
  if (c.session_saved) {
    // Without saved zones the current session stays. With them, the zone is moved out before the
    // reset below destroys it.
    c.session = committed ? std::move(c.session_saved->commit_time_zone) : std::move(c.session_saved->begin_time_zone);
  }
  c.session_saved.reset();
  c.savepoints.clear();
  c.txn_clock.reset();
  c.temp_aliases_at_begin.clear();
}

void save_session_for_txn(Connection& c) {
  c.session_saved = SavedSessions{c.session.zone_only(), c.session.zone_only()};
}

std::string offset_zone_name(std::int32_t seconds) {
  // Widened to 64 bits first, so the absolute value of the smallest 32-bit number does not
  // overflow.
  const std::int64_t a = std::llabs(static_cast<std::int64_t>(seconds));
  // -12600 gives "-03:30" and 0 gives "+00:00". Seconds appear only when they are not zero, so
  // 3661 gives "+01:01:01".
  std::string name = fmt::format("{}{:02}:{:02}", seconds >= 0 ? '+' : '-', a / 3600, (a % 3600) / 60);
  if (a % 60 != 0) name += fmt::format(":{:02}", a % 60);
  return name;
}

Result<ExecutionResult, sql::SqlError> execute_begin(Connection& c, const sql::stmt::Begin& s) {
  if (!c.txn_slot.idle()) return Err{sql::SqlError::transaction_already_active()};
  // Read before the transaction is opened, so time spent opening it does not shift the clock. It
  // is stored only at the end, after every step that can fail.
  const std::int64_t now = eval::system_time_micros();
  storage::Database& db = *c.database;
  if (s.access_mode == sql::TransactionAccessMode::ReadOnly) {
    c.txn_slot.put_read(db.begin_read());
    if (auto reloaded = catalog::reload_catalog(c.catalog, db, *c.txn_slot.read()); !reloaded.ok()) {
      // The snapshot is already in the slot, so a failed reload has to clear it or the connection
      // would seem to be inside a transaction.
      c.txn_slot.clear();
      return Err{std::move(reloaded).error()};
    }
  } else {
    auto begun = db.begin_write_boxed();
    if (!begun.ok()) return Err{sql::SqlError(std::move(begun).error())};
    auto txn = std::move(begun).value();
    // The write transaction stays local until the catalog is loaded; on an error it is destroyed
    // on return and the slot remains idle.
    VIDU_TRY(catalog::load_catalog(c.catalog, db, *txn));
    c.txn_slot.put_write(std::move(txn));
  }
  // Taken after the catalog load, so it holds the aliases as this transaction first sees them.
  c.temp_aliases_at_begin = c.catalog.table_aliases;
  save_session_for_txn(c);
  c.txn_clock = now;
  return ExecutionResult::empty();
}

Result<ExecutionResult, sql::SqlError> execute_commit(Connection& c) {
  if (c.txn_slot.idle()) return Err{sql::SqlError::no_active_transaction()};
  // Null for a read-only transaction, whose COMMIT then skips the checks and succeeds.
  std::unique_ptr<storage::WriteTxn> txn = c.txn_slot.take_write();
  c.txn_slot.clear();
  // Moved out here because end_txn_session clears the member before the reload needs it.
  const catalog::NameMap<std::string> begin_aliases = std::move(c.temp_aliases_at_begin);
  Result<void, sql::SqlError> outcome;
  if (txn) {
    // Deferred foreign-key checks run before the commit; a failure drops
    // the whole transaction.
    outcome = exec::insert::check_pending_foreign_keys(*txn, c.catalog);
    if (outcome.ok()) {
      auto committed = catalog::commit_sql_txn(std::move(*txn), c.catalog);
      if (!committed.ok()) outcome = Err{std::move(committed).error()};
    }
    // Ends a transaction that failed its checks or its commit before the reload below opens a new
    // snapshot.
    txn.reset();
  }
  end_txn_session(c, outcome.ok());
  if (outcome.ok()) return ExecutionResult::empty();
  // The catalog may describe changes that never reached the file.
  VIDU_TRY(reload_from_last_commit(c, begin_aliases));
  return Err{std::move(outcome).error()};
}

Result<ExecutionResult, sql::SqlError> execute_rollback(Connection& c) {
  if (c.txn_slot.idle()) return Err{sql::SqlError::no_active_transaction()};
  // Must be read before the slot is cleared. A read-only transaction has no changes to undo, so
  // its rollback skips the reload.
  const bool was_write = c.txn_slot.write() != nullptr;
  c.txn_slot.clear();
  const catalog::NameMap<std::string> begin_aliases = std::move(c.temp_aliases_at_begin);
  end_txn_session(c, false);
  if (was_write) VIDU_TRY(reload_from_last_commit(c, begin_aliases));
  return ExecutionResult::empty();
}

void abandon_txn_and_reload(Connection& c) {
  c.txn_slot.clear();
  (void)reload_from_last_commit(c, std::move(c.temp_aliases_at_begin));
  // Must follow the reload, which still reads temp_aliases_at_begin; this call clears that map.
  end_txn_session(c, false);
}

Result<ExecutionResult, sql::SqlError> execute_savepoint(Connection& c, const std::string& name) {
  // A savepoint needs a write transaction; inside BEGIN READ ONLY it gets the same error as
  // outside a transaction.
  if (c.txn_slot.write() == nullptr) return Err{sql::SqlError::no_active_transaction()};
  SavepointRecord r;
  r.session = c.session.zone_only();
  // The zone a COMMIT would install is kept beside the current one, as SET LOCAL can make the two
  // differ.
  r.session_at_commit = c.session_saved ? c.session_saved->commit_time_zone.zone_only() : c.session.zone_only();
  r.name = name;
  c.savepoints.push_back(std::move(r));
  return ExecutionResult::empty();
}

namespace {
// Index of the newest record named `name`, or -1.
std::ptrdiff_t find_savepoint(const Connection& c, const std::string& name) {
  // Names may repeat and the newest wins: with a, b, a on the stack, "a" gives index 2. The signed
  // index lets an empty stack start at -1 and skip the loop.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(c.savepoints.size()) - 1; i >= 0; --i)
    if (c.savepoints[static_cast<std::size_t>(i)].name == name) return i;
  return -1;
}
}  // namespace

Result<ExecutionResult, sql::SqlError> execute_release_savepoint(Connection& c, const std::string& name) {
  if (c.txn_slot.idle()) return Err{sql::SqlError::no_active_transaction()};
  const std::ptrdiff_t i = find_savepoint(c, name);
  if (i < 0) return Err{sql::SqlError::savepoint_not_found(name)};
  // Drops the named record and every newer one: releasing b from a, b, c leaves a.
  c.savepoints.resize(static_cast<std::size_t>(i));
  return ExecutionResult::empty();
}

Result<ExecutionResult, sql::SqlError> execute_rollback_to(Connection& c, const std::string& name) {
  if (c.txn_slot.idle()) return Err{sql::SqlError::no_active_transaction()};
  const std::ptrdiff_t i = find_savepoint(c, name);
  if (i < 0) return Err{sql::SqlError::savepoint_not_found(name)};
  SavepointRecord& record = c.savepoints[static_cast<std::size_t>(i)];
  // Taking the capture out leaves the record bare, so the next change captures the state afresh.
  std::optional<SavepointCapture> capture = std::exchange(record.capture, std::nullopt);
  // No capture means nothing was changed since the savepoint, so only the zones need restoring.
  if (capture) {
    storage::WriteTxn* txn = c.txn_slot.write();
    if (txn == nullptr) return Err{sql::SqlError::no_active_transaction()};
    // Storage goes first; if it fails, the catalog and the TEMP list have not been touched.
    auto rolled = txn->rollback_to_savepoint(*capture->txn_savepoint);
    if (!rolled.ok()) return Err{sql::SqlError(std::move(rolled).error())};
    catalog::install_catalog(c.catalog, *capture->catalog);
    // Cuts off names added after the capture. A list that is already shorter is left alone, since
    // resize would pad it with empty names.
    if (c.temp_tables.size() > capture->temp_count) c.temp_tables.resize(capture->temp_count);
  }
  c.session = record.session.zone_only();
  if (c.session_saved) c.session_saved->commit_time_zone = record.session_at_commit.zone_only();
  // Keeps the target and drops the newer records: rolling back to b in a, b, c leaves a, b.
  c.savepoints.resize(static_cast<std::size_t>(i) + 1);
  return ExecutionResult::empty();
}

Result<void, sql::SqlError> take_statement_savepoint(Connection& c) {
  storage::WriteTxn* txn = c.txn_slot.write();
  if (txn == nullptr) return {};
  std::ptrdiff_t top = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(c.savepoints.size()) - 1; i >= 0; --i) {
    if (!c.savepoints[static_cast<std::size_t>(i)].capture) {
      top = i;
      break;
    }
  }
  // With no savepoints, or with all of them captured, the statement avoids the cost of cloning the
  // catalog.
  if (top < 0) return {};
  auto saved = txn->savepoint();
  if (!saved.ok()) return Err{sql::SqlError(std::move(saved).error())};
  // Records without capture saw no change since their SAVEPOINT, so the
  // state now is theirs; they share one immutable copy.
  SavepointCapture capture{std::make_shared<const catalog::CatalogSnapshot>(catalog::clone_catalog(c.catalog)),
                           std::make_shared<const storage::Savepoint>(std::move(saved).value()),
                           c.temp_tables.size()};
  for (std::ptrdiff_t i = 0; i <= top; ++i) {
    SavepointRecord& r = c.savepoints[static_cast<std::size_t>(i)];
    // Earlier captures must not be overwritten, as they hold older states. After SAVEPOINT a, a
    // change, SAVEPOINT b, SAVEPOINT c and another change, a keeps its first capture while b and c
    // share the second.
    if (!r.capture) r.capture = capture;
  }
  return {};
}

Result<ExecutionResult, sql::SqlError> execute_set_time_zone(Connection& c, const sql::stmt::SetTimezone& s) {
  if (s.local && c.txn_slot.idle()) return Err{sql::SqlError::no_active_transaction()};
  eval::TimeZone zone;
  std::string name = "UTC";
  switch (s.zone.kind) {
    case sql::TimezoneSpec::Kind::Default:
    case sql::TimezoneSpec::Kind::Local:
      // Both kinds keep the default-constructed zone and the name UTC.
      break;
    case sql::TimezoneSpec::Kind::Named:
      zone = VIDU_TRY(eval::parse_eval_time_zone(s.zone.name));
      name = std::string(sql::trim_unicode_white_space(s.zone.name));
      break;
    case sql::TimezoneSpec::Kind::OffsetSeconds: {
      sql::TimeZone fixed = VIDU_TRY(sql::utc_offset_zone(s.zone.seconds));
      zone = eval::to_eval_zone(fixed);
      name = offset_zone_name(s.zone.seconds);
      break;
    }
  }
  // Zones are compared in converted form, not by name. While a definition or the catalog note
  // below forbids a change, setting an equal zone still succeeds and leaves the session, its zone
  // name included, as it was.
  const bool same = eval::to_datetime_zone(zone) == eval::to_datetime_zone(c.session.time_zone);
  if (c.catalog.volatile_expression_note) {
    if (same) return ExecutionResult::empty();
    return Err{recovery_refusal(c.catalog)};
  }
  if (auto dependent = first_zone_dependent_definition(c.catalog)) {
    if (same) return ExecutionResult::empty();
    return Err{sql::SqlError::unsupported("cannot change the session time zone while " + *dependent +
                                          " uses session-dependent JSON path evaluation; rewrite or drop/recreate "
                                          "that definition first")};
  }
  SessionSettings next;
  next.time_zone_name = std::move(name);
  next.time_zone = std::move(zone);
  // SET LOCAL leaves the commit zone alone. If BEGIN finds UTC, SET LOCAL to +02:00 and then
  // COMMIT returns to UTC, while a plain SET keeps +02:00. The copy must precede the move of
  // `next`.
  if (!s.local && c.session_saved) c.session_saved->commit_time_zone = next.zone_only();
  c.session = std::move(next);
  return ExecutionResult::empty();
}

}  // namespace viduvurar::connection
