/*
 * Gathers flat lists of pointers and string views over a catalog's tables, views, materialized
 * views and triggers, and puts triggers into their listing order. The definitions stay where they
 * are, and sorting moves only pointers. A list is therefore valid only while the catalog lives and
 * its maps are unchanged. An empty map gives an empty list.
 */
#include "sql/catalog/system_tables_catalog.hpp"

#include <utility>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables_order.hpp"

namespace viduvurar::catalog {

std::vector<const sql::TableSchema*> collect_table_schemas(const Catalog& catalog) {
  std::vector<const sql::TableSchema*> out;
  out.reserve(catalog.tables.size());
  for (const auto& [key, table] : catalog.tables) out.push_back(&table);
  return out;
}

std::vector<std::string_view> collect_view_names(const Catalog& catalog) {
  // A view is listed under the name the view map holds it by.
  std::vector<std::string_view> out;
  out.reserve(catalog.views.size());
  for (const auto& [key, view] : catalog.views) out.push_back(key);
  return out;
}

std::vector<const MatviewDefinition*> collect_matview_defs(const Catalog& catalog) {
  std::vector<const MatviewDefinition*> out;
  out.reserve(catalog.matviews.size());
  for (const auto& [key, view] : catalog.matviews) out.push_back(&view);
  return out;
}

std::vector<std::string_view> collect_matview_names(const Catalog& catalog) {
  std::vector<std::string_view> out;
  out.reserve(catalog.matviews.size());
  // The name comes from the definition, not from the map key as it does for plain views.
  for (const auto& [key, view] : catalog.matviews) out.push_back(view.name);
  return out;
}

std::vector<const TriggerDefinition*> collect_trigger_defs(const Catalog& catalog) {
  // Nothing is reserved: the map's size counts tables, not the triggers in their lists.
  std::vector<const TriggerDefinition*> out;
  for (const auto& [table, list] : catalog.triggers)
    for (const TriggerDefinition& trigger : list) out.push_back(&trigger);
  return out;
}

bool is_matview_name(const Catalog& catalog, std::string_view name) {
  return find_matview(catalog, name) != nullptr;
}

Result<std::vector<const TriggerDefinition*>, sql::SqlError> order_triggers(
    std::vector<const TriggerDefinition*> triggers, const CancelToken* cancel) {
  return order_system_items(std::move(triggers), cancel,
                            [](const TriggerDefinition* a, const TriggerDefinition* b) {
                              // The target decides first: trigger `z` on table `a` precedes
                              // trigger `c` on table `b`.
                              return trigger_order(a->target, a->name, b->target, b->name);
                            });
}

}  // namespace viduvurar::catalog
