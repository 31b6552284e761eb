// Triggers: CREATE TRIGGER and DROP TRIGGER, and the firing entry points the
// data-modification executors call.
//
// Who calls what:
//   - INSERT fires `fire_triggers` per row (INSTEAD OF for a view target,
//     BEFORE and AFTER for a table) and `build_transition_tables` once per
//     statement for the statement triggers; UPDATE, DELETE and the
//     foreign-key actions do the same through the row-mutation engine.
//     The caller decides when (before or after the write) and which rows it
//     gives (an INSERT gives only NEW, a DELETE only OLD).
//   - A trigger body runs its statements in the same write transaction
//     through the thread's `TriggerBodyRunner`, which the connection installs
//     around every statement it runs (`TriggerBodyRunnerScope`); a body run
//     without one is refused.
//
// Order and limits: the selected triggers fire in trigger-name order (the
// catalog keeps each table's list sorted by name); every firing counts one
// level of the thread's trigger depth, and a firing at depth 32 is refused
// ("trigger recursion limit (32) exceeded"). The depth is restored on every
// way out, so a failed nested firing leaves it as before.
//
// Thread-local state, per thread and without locks: the trigger depth, the
// OLD/NEW rows of the row trigger whose body runs (eval::TriggerRowsScope),
// the stack of transition-table aliases (catalog::push_table_aliases) and the
// transition-table sequence number, which only grows, so no two transition
// tables of one thread share a name.
//
// A statement trigger with REFERENCING NEW TABLE / OLD TABLE gets its
// transition tables ("__trans_{trigger}_{n}_new" / "_old") created in the
// write transaction and the catalog right before its body and dropped right
// after it, on success and failure alike.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/triggers.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

inline constexpr std::uint32_t kTriggerDepthLimit = 32;

// Runs one statement of a trigger body (INSERT, UPDATE, DELETE or SELECT,
// rows discarded) inside the open write transaction. The connection fills
// it in: the statement executors live above this layer's reach.
class TriggerBodyRunner {
 public:
  virtual ~TriggerBodyRunner() = default;
  virtual Result<void, sql::SqlError> run_body_statement(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const sql::Statement& statement) = 0;
  // A number no other owner of a catalog on this thread has (the
  // connection's id), under which a body's passed name check is remembered
  // while the catalog's generation stays; 0 checks the names at every firing.
  virtual std::uint64_t owner() const noexcept { return 0; }
};

// Installs a runner for the current thread for the scope's lifetime and puts
// the previous one back at its end.
class TriggerBodyRunnerScope {
 public:
  explicit TriggerBodyRunnerScope(TriggerBodyRunner* runner) noexcept;
  ~TriggerBodyRunnerScope();
  TriggerBodyRunnerScope(const TriggerBodyRunnerScope&) = delete;
  TriggerBodyRunnerScope& operator=(const TriggerBodyRunnerScope&) = delete;

 private:
  TriggerBodyRunner* saved_;
};

// The event a caller reports: INSERT, DELETE, or UPDATE with the assigned
// column names.
using TriggerEventRequest = catalog::TriggerEventRequest;

// The table's (or view's) trigger list, sorted by name; empty when none.
std::span<const catalog::TriggerDefinition> triggers_of_table(const catalog::Catalog& catalog,
                                                              std::string_view table);

// Whether the subject has an enabled FOR EACH ROW trigger of the timing whose
// events match: INSERT and DELETE as such; UPDATE without a column list, or
// one sharing a column (ASCII case-insensitive) with a non-empty `columns`.
bool has_row_trigger(const catalog::Catalog& catalog, std::string_view table, sql::TriggerTiming timing,
                     const TriggerEventRequest& event);
// Whether the subject has any enabled trigger (row or statement) at all.
bool has_any_trigger(const catalog::Catalog& catalog, std::string_view table);

// Fires the enabled FOR EACH ROW triggers of the subject with the timing that
// match the event, in name order: WHEN first (over NEW, else OLD), then the
// body with OLD and NEW installed. True when an INSTEAD OF body ran. The
// first error stops the firing and is returned.
Result<bool, sql::SqlError> fire_triggers(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                          std::string_view subject, sql::TriggerTiming timing,
                                          const TriggerEventRequest& event, const std::vector<sql::Value>* old_row,
                                          const std::vector<sql::Value>* new_row,
                                          std::span<const sql::ColumnDef> columns);

// Fires the enabled FOR EACH STATEMENT triggers of the subject with the
// timing that match the event, each with its transition tables.
Result<void, sql::SqlError> build_transition_tables(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                    std::string_view subject, sql::TriggerTiming timing,
                                                    const TriggerEventRequest& event,
                                                    std::span<const sql::ColumnDef> columns,
                                                    std::span<const std::vector<sql::Value>> old_rows,
                                                    std::span<const std::vector<sql::Value>> new_rows);

// Parses the body text and runs its statements one by one, each after the
// check of the names it uses (bind/name_check.hpp); the first error
// stops it.
Result<void, sql::SqlError> execute_trigger_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 std::string_view body_sql);

Result<void, sql::SqlError> execute_create_trigger(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   const sql::CreateTriggerStmt& stmt);
Result<void, sql::SqlError> execute_drop_trigger(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::DropTriggerStmt& stmt);

// The thread's current trigger depth (0 outside any firing).
std::uint32_t trigger_depth() noexcept;

}  // namespace viduvurar::exec
