// The trigger runtime as UPDATE, DELETE and the row-mutation engine call it:
// row triggers fired with copies of OLD and NEW, statement triggers fired
// with their transition rows. The trigger executor fills it in
// (set_mutation_triggers); until one is installed, a change that would have
// to fire an enabled BEFORE or AFTER trigger is refused with Unsupported
// "triggers on UPDATE and DELETE" rather than silently skipping it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/triggers.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

class MutationTriggers {
 public:
  virtual ~MutationTriggers() = default;
  // The enabled row triggers of the table matching timing and event, in
  // definition order. `new_row` is a copy: changes to it do not return.
  virtual Result<void, sql::SqlError> fire_row(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               std::string_view table, sql::TriggerTiming timing,
                                               const catalog::TriggerEventRequest& event,
                                               const std::vector<sql::Value>* old_row,
                                               const std::vector<sql::Value>* new_row,
                                               std::span<const sql::ColumnDef> columns) = 0;
  // The enabled statement triggers with their OLD and NEW transition rows.
  virtual Result<void, sql::SqlError> fire_statement(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     std::string_view table, sql::TriggerTiming timing,
                                                     const catalog::TriggerEventRequest& event,
                                                     std::span<const sql::ColumnDef> columns,
                                                     const std::vector<std::vector<sql::Value>>& old_rows,
                                                     const std::vector<std::vector<sql::Value>>& new_rows) = 0;
};

// Process-wide; installed once by the trigger executor.
MutationTriggers* mutation_triggers() noexcept;
void set_mutation_triggers(MutationTriggers* runtime) noexcept;

// The runtime, or Unsupported "triggers on UPDATE and DELETE".
Result<MutationTriggers*, sql::SqlError> require_mutation_triggers();

}  // namespace viduvurar::exec
