// The trigger runtime UPDATE, DELETE and the row-mutation engine call
// (exec/mutate/trigger_hooks.hpp), filled with this folder's firing entry
// points and installed once when the engine loads.
#include "sql/exec/ddl/triggers.hpp"
#include "sql/exec/mutate/trigger_hooks.hpp"

namespace viduvurar::exec {

namespace {

// Adapts the abstract trigger hooks to this folder's functions. It has no data members, so each
// call works only from the transaction, catalog and rows passed in.
class DdlMutationTriggers final : public MutationTriggers {
 public:
  Result<void, sql::SqlError> fire_row(storage::WriteTxn& txn, catalog::Catalog& catalog, std::string_view table,
                                       sql::TriggerTiming timing, const catalog::TriggerEventRequest& event,
                                       const std::vector<sql::Value>* old_row, const std::vector<sql::Value>* new_row,
                                       std::span<const sql::ColumnDef> columns) override {
    // Only a failure matters to the caller: an error returns from here at once, and anything a
    // successful call yields is dropped.
    VIDU_TRY(fire_triggers(txn, catalog, table, timing, event, old_row, new_row, columns));
    return {};
  }
  Result<void, sql::SqlError> fire_statement(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                             std::string_view table, sql::TriggerTiming timing,
                                             const catalog::TriggerEventRequest& event,
                                             std::span<const sql::ColumnDef> columns,
                                             const std::vector<std::vector<sql::Value>>& old_rows,
                                             const std::vector<std::vector<sql::Value>>& new_rows) override {
    // Unlike fire_row, this takes the row lists of a whole statement, and the result goes back
    // unchanged.
    return build_transition_tables(txn, catalog, table, timing, event, columns, old_rows, new_rows);
  }
};

// Static storage duration keeps the address valid after installation.
DdlMutationTriggers g_runtime;

}  // namespace

// Hands over a pointer to g_runtime, not a copy, so the hooks keep using that one object.
void install_mutation_triggers() noexcept { set_mutation_triggers(&g_runtime); }

}  // namespace viduvurar::exec
