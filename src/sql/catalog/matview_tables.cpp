/*
 * Builds the rows of two system tables from the catalog's own definitions. Both methods take the
 * same path: poll the cancel token, start a result with the table's column names, collect pointers
 * to the definitions, order them, then turn each into one row under a step poller. An error from a
 * poll or from the ordering returns at once and drops the rows built so far.
 */
#include "sql/catalog/matview_tables.hpp"

#include <utility>

#include "sql/catalog/info_schema.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables_catalog.hpp"
#include "sql/catalog/system_tables_order.hpp"

namespace viduvurar::catalog {

using sql::SqlError;
using sql::Value;

Result<SystemTableRows, SqlError> TriggersStatus::rows(const Catalog& catalog,
                                                       const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = system_table_frame::start_result(kColumns);
  const std::vector<const TriggerDefinition*> triggers =
      VIDU_TRY(order_triggers(collect_trigger_defs(catalog), cancel));
  system_table_frame::StepPoller poller(cancel);
  result.rows.reserve(triggers.size());
  for (const TriggerDefinition* trigger : triggers) {
    VIDU_TRY(poller.before_step());
    // Cells are matched to columns by position, so their order must stay that of kColumns.
    result.rows.push_back(SystemRow{Value::text(trigger->name), Value::text(user_table_name(catalog, trigger->target)),
                                    Value::boolean(trigger->enabled)});
  }
  return system_table_frame::finish(std::move(result), cancel);
}

Result<SystemTableRows, SqlError> PgMatviews::rows(const Catalog& catalog, const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = system_table_frame::start_result(kColumns);
  const std::vector<const MatviewDefinition*> views = VIDU_TRY(order_system_items(
      collect_matview_defs(catalog), cancel,
      [](const MatviewDefinition* a, const MatviewDefinition* b) { return name_order(a->name, b->name); }));
  system_table_frame::StepPoller poller(cancel);
  result.rows.reserve(views.size());
  for (const MatviewDefinition* view : views) {
    VIDU_TRY(poller.before_step());
    const sql::TableSchema* storage = find_table(catalog, view->storage_table);
    // The null test has to come first: it keeps the right side from dereferencing a storage table
    // that was not found.
    const bool has_indexes = storage != nullptr && !storage->indexes.empty();
    // Seven cells in the order of kColumns; the fourth, tablespace, is NULL for every view.
    result.rows.push_back(SystemRow{Value::text(kSchemaName), Value::text(view->name),
                                    Value::text(kCatalogName), Value::null(), Value::boolean(has_indexes),
                                    Value::boolean(view->populated), Value::text(view->select_sql)});
  }
  return system_table_frame::finish(std::move(result), cancel);
}

}  // namespace viduvurar::catalog
