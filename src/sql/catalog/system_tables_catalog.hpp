// What the system tables read of a connection's catalog, gathered for one
// `rows` call. The lists hold references into the catalog, which is only
// read during the call, and follow the catalog maps' iteration order (the
// tables order them themselves).
#pragma once

#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::catalog {

// Every table definition of the table map, in map order.
std::vector<const sql::TableSchema*> collect_table_schemas(const Catalog& catalog);
// The name of every view of the view map, in map order.
std::vector<std::string_view> collect_view_names(const Catalog& catalog);
// Every materialized-view definition, in map order.
std::vector<const MatviewDefinition*> collect_matview_defs(const Catalog& catalog);
// Every materialized view's name, in map order.
std::vector<std::string_view> collect_matview_names(const Catalog& catalog);
// Every trigger definition, table list by table list, each list in order.
std::vector<const TriggerDefinition*> collect_trigger_defs(const Catalog& catalog);

// Whether a materialized view has this name (ASCII case folded).
bool is_matview_name(const Catalog& catalog, std::string_view name);

// Triggers in (table name, trigger name) order.
Result<std::vector<const TriggerDefinition*>, sql::SqlError> order_triggers(
    std::vector<const TriggerDefinition*> triggers, const CancelToken* cancel);

}  // namespace viduvurar::catalog
