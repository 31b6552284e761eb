/*
 * Gives each connection's TEMP tables a private stored name, reached from the user's name through
 * an alias in the catalog, and removes such tables later through a queue held per database.
 * Creating and renaming rewrite a copy of the statement, run it by the ordinary road and touch the
 * aliases only once it has succeeded. Dropping is deferred: names are queued, and a drain deletes
 * them in a write transaction of its own, keeping them queued when a step fails.
 */
#include "sql/connection/temp_tables.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "fmt/format.h"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/connection/transactions.hpp"

namespace viduvurar::connection {

namespace {

// Counts queues with names waiting, not the names: two databases with five names and one name make
// 2. At zero the drain returns without taking a lock.
std::atomic<std::uint64_t> g_pending_queues{0};

// The registry hands queues out as pointers to const, hence the mutable members. `mu` guards
// `names`, and `counted` is true while this queue is included in g_pending_queues, so that it is
// added and subtracted once.
struct TempDropQueue {
  mutable std::mutex mu;
  mutable std::vector<std::string> names;
  mutable std::atomic<bool> counted{false};
  ~TempDropQueue() {
    if (counted.load()) g_pending_queues.fetch_sub(1);
  }
};

std::shared_ptr<const TempDropQueue> temp_drop_queue(storage::Database& db, bool create) {
  std::shared_ptr<catalog::StateRegistry> registry = catalog::state_registry_of(db);
  // Lookup and insertion happen under one registry lock, so two callers cannot each create a queue
  // for the same database.
  auto lock = registry->lock();
  if (const catalog::RegistryValue* v = registry->get(kTempDropQueueKey); v && v->get<TempDropQueue>())
    return std::static_pointer_cast<const TempDropQueue>(v->value);
  if (!create) return nullptr;
  auto q = std::make_shared<const TempDropQueue>();
  registry->insert(std::string(kTempDropQueueKey), catalog::RegistryValue::of<TempDropQueue>(q));
  return q;
}

// Removes an idle queue from the registry when only the registry and the
// caller hold it.
void release_temp_drop_queue(storage::Database& db, const std::shared_ptr<const TempDropQueue>& q) {
  if (q->counted.load()) return;
  std::shared_ptr<catalog::StateRegistry> registry = catalog::state_registry_of(db);
  auto lock = registry->lock();
  const catalog::RegistryValue* v = registry->get(kTempDropQueueKey);
  // Two references are the registry's and the caller's. A third belongs to someone who has fetched
  // the queue and may be about to add names, which would be lost to later drains if it were
  // removed. The registry lock keeps new holders from fetching it meanwhile.
  if (v && v->value.get() == q.get() && q.use_count() <= 2) registry->remove(kTempDropQueueKey);
}

bool ignorable(const storage::StorageError& e) { return e.is(storage::StorageError::Kind::TableNotFound); }
bool ignorable(const sql::SqlError& e) {
  const storage::StorageError* s = e.storage_error();
  return e.kind() == sql::SqlError::Kind::TableNotFound || (s && ignorable(*s));
}

// Drops one TEMP table the way DROP TABLE does; pieces already gone are skipped.
Result<void, sql::SqlError> drop_temp_table(storage::WriteTxn& txn, const catalog::Catalog& cat,
                                            const std::string& name) {
  if (auto it = cat.triggers.find(name); it != cat.triggers.end()) {
    for (const auto& trigger : it->second) {
      auto r = catalog::delete_trigger_record(txn, trigger.name);
      if (!r.ok() && !ignorable(r.error())) return r;
    }
  }
  // Each index is stored as a tree of its own under a name derived from the table's, so dropping
  // the table alone would leave it behind.
  if (auto it = cat.tables.find(name); it != cat.tables.end()) {
    for (const auto& index : it->second.indexes) {
      auto r = txn.drop_table(catalog::index_tree_name(name, index.name));
      if (!r.ok() && !ignorable(r.error())) return Err{sql::SqlError(std::move(r).error())};
    }
  }
  if (auto r = catalog::delete_schema_record(txn, name); !r.ok() && !ignorable(r.error())) return r;
  if (auto r = txn.drop_table(name); !r.ok() && !ignorable(r.error())) return Err{sql::SqlError(std::move(r).error())};
  return {};
}

}  // namespace

// Connection 7 and the name orders give __temp_7_orders. The prefix is also what
// queue_leftover_temp_tables searches for, so the two must agree.
std::string temp_internal_name(std::uint64_t connection_id, std::string_view name) {
  return fmt::format("__temp_{}_{}", connection_id, catalog::fold_name(name));
}

void register_temp_alias(catalog::Catalog& catalog, std::string_view user_name, std::string internal_name) {
  catalog.table_aliases.insert_or_assign(catalog::fold_name(user_name), std::move(internal_name));
  // Raising the generation makes name checks that passed earlier run again, since the same user
  // name may now lead to another table.
  ++catalog.generation;
}

std::optional<std::string> remove_temp_alias(catalog::Catalog& catalog, std::string_view user_name) {
  auto it = catalog.table_aliases.find(catalog::fold_name(user_name));
  if (it == catalog.table_aliases.end()) return std::nullopt;
  std::string internal = std::move(it->second);
  catalog.table_aliases.erase(it);
  ++catalog.generation;
  return internal;
}

Result<ExecutionResult, sql::SqlError> execute_create_temp_table(Connection& c, const sql::CreateTableStmt& s,
                                                                 StatementExecution& x) {
  // execute_statement branches here before its own read-only test and savepoint, so both are done
  // in this function.
  if (c.txn_slot.read() != nullptr)
    return Err{sql::SqlError::unsupported("cannot execute mutating statement inside a read-only transaction")};
  VIDU_TRY(catalog::check_reserved_table_name(s.name));
  std::string internal = temp_internal_name(c.connection_id, s.name);
  // The test uses the internal name, so a permanent table with the same user name is no conflict.
  if (catalog::relation_name_in_use(c.catalog, internal)) {
    if (s.if_not_exists) return ExecutionResult::empty();
    return Err{sql::SqlError::table_already_exists(s.name)};
  }
  storage::WriteTxn* txn = c.txn_slot.write();
  if (txn == nullptr) return Err{sql::SqlError::unsupported("CREATE TEMP TABLE outside a write transaction")};
  VIDU_TRY(take_statement_savepoint(c));
  sql::Statement copy{s};
  auto& ct = std::get<sql::CreateTableStmt>(copy.node);
  ct.name = internal;  // `temporary` stays set: the internal name is exempt from the reserved-name check
  // A key names the TEMP tables it references (this one included) as the user
  // wrote them; it must name the internal names they are stored under.
  const std::string folded = catalog::fold_name(s.name);
  for (sql::ForeignKeyDef& fk : ct.foreign_keys) {
    // The table's own name is compared first because its alias is registered only after the
    // creation succeeds. A name that is neither this table nor a known TEMP table is left as
    // written.
    if (catalog::fold_name(fk.foreign_table) == folded)
      fk.foreign_table = ct.name;
    else if (const std::string* target = catalog::temp_table_target(c.catalog, fk.foreign_table))
      fk.foreign_table = *target;
  }
  ExecutionResult out = VIDU_TRY(dispatch_statement(*txn, c, copy, x));
  register_temp_alias(c.catalog, s.name, internal);
  c.temp_tables.push_back(std::move(internal));
  return out;
}

Result<ExecutionResult, sql::SqlError> execute_rename_temp_table(Connection& c, const sql::AlterTableStmt& s,
                                                                 StatementExecution& x) {
  const std::string* internal = catalog::temp_table_target(c.catalog, s.table);
  if (internal == nullptr) return Err{sql::SqlError::table_not_found(catalog::fold_name(s.table))};
  const std::string& new_user = s.op.new_name;
  VIDU_TRY(catalog::check_reserved_table_name(new_user));
  if (catalog::temp_table_target(c.catalog, new_user) != nullptr)
    return Err{sql::SqlError::table_already_exists(new_user)};
  sql::Statement copy{s};
  auto& at = std::get<sql::AlterTableStmt>(copy.node);
  // The pointer leads into the catalog, so its text is copied before the statement runs and can
  // change the aliases.
  at.table = *internal;
  at.op.new_name = temp_internal_name(c.connection_id, new_user);
  const std::string renamed = at.op.new_name;
  ExecutionResult out = VIDU_TRY(execute_statement(c, copy, x));
  (void)remove_temp_alias(c.catalog, s.table);
  register_temp_alias(c.catalog, new_user, renamed);
  // The new name is appended and the old entry stays, which lets RestorePoint undo this by cutting
  // the list to its former length.
  c.temp_tables.push_back(renamed);
  return out;
}

void queue_temp_drops(storage::Database& db, std::vector<std::string> names) {
  if (!names.empty()) {
    std::shared_ptr<const TempDropQueue> q = temp_drop_queue(db, true);
    {
      std::lock_guard lock(q->mu);
      for (std::string& n : names) q->names.push_back(std::move(n));
      // The exchange returns the former value, so only the first names since the last successful
      // drain raise the global counter.
      if (!q->counted.exchange(true)) g_pending_queues.fetch_add(1);
    }
  }
  // The drain locks the same non-recursive mutex, so the block above must have ended by now.
  drain_temp_drops(db);
}

void drain_temp_drops(storage::Database& db) {
  if (g_pending_queues.load() == 0) return;
  std::shared_ptr<const TempDropQueue> q = temp_drop_queue(db, false);
  if (!q) return;
  // Declared after `q`, so the mutex is unlocked before this reference, possibly the last, is let
  // go. The registry lock is taken later while this one is held; code holding the registry lock
  // must therefore not wait for `mu`.
  std::lock_guard lock(q->mu);
  if (!q->names.empty()) {
    auto begun = db.begin_write();
    if (!begun.ok()) return;
    storage::WriteTxn txn = std::move(begun).value();
    // Without a token, a cancellation meant for a user's statement does not stop this cleanup.
    txn.set_cancel(nullptr);
    catalog::Catalog cat;
    if (!catalog::load_catalog(cat, db, txn).ok()) return;
    // All names share one transaction: if one drop fails, none is committed and the whole list
    // waits for the next drain.
    for (const std::string& name : q->names)
      if (!drop_temp_table(txn, cat, name).ok()) return;
    if (!txn.commit().ok()) return;
    // The list is emptied only after the commit, so an early return above leaves both it and the
    // counter as they were.
    q->names.clear();
    if (q->counted.exchange(false)) g_pending_queues.fetch_sub(1);
  }
  release_temp_drop_queue(db, q);
}

void queue_leftover_temp_tables(storage::Database& db, const catalog::Catalog& catalog) {
  struct SweepDone {};
  std::shared_ptr<catalog::StateRegistry> registry = catalog::state_registry_of(db);
  {
    auto lock = registry->lock();
    // The marker limits the sweep to one per registry. The prefix does not tell whose table it is,
    // so a later sweep would also pick up TEMP tables that open connections are using.
    if (registry->get(kTempSweepKey) != nullptr) return;
    registry->insert(std::string(kTempSweepKey),
                     catalog::RegistryValue::of<SweepDone>(std::make_shared<const SweepDone>()));
  }
  std::vector<std::string> leftover;
  for (const auto& [name, table] : catalog.tables)
    if (name.starts_with("__temp_")) leftover.push_back(name);
  if (!leftover.empty()) queue_temp_drops(db, std::move(leftover));
}

// Returns a copy made under the lock, and does not create a queue just to report that it is empty.
std::vector<std::string> queued_temp_drops(storage::Database& db) {
  std::shared_ptr<const TempDropQueue> q = temp_drop_queue(db, false);
  if (!q) return {};
  std::lock_guard lock(q->mu);
  return q->names;
}

}  // namespace viduvurar::connection
