/*
 * Fills a catalog's registry of computed tables and answers lookups in it. Registration builds one
 * shared, const object per table type and pairs it with that type's static column list. Lookup
 * hands out a plain pointer that shares no ownership, so the pointer is good only as long as the
 * registry or another holder keeps that entry alive.
 */
#include "sql/catalog/system_tables.hpp"

#include <utility>

#include "sql/catalog/info_schema.hpp"
#include "sql/catalog/matview_tables.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/timezone_tables.hpp"

namespace viduvurar::catalog {

namespace {

template <class T>
void register_one(SystemTableEntries& registry) {
  auto table = std::make_shared<const T>();
  // The key is taken while `table` still holds the object, since the next statement moves the
  // handle into the entry.
  std::string key = fold_name(table->name());
  registry.insert_or_assign(std::move(key), std::make_shared<const SystemTableEntry>(
                                                SystemTableEntry{std::move(table), T::kColumns}));
}


}  // namespace

void register_system_tables(Catalog& catalog) {
  SystemTableEntries& registry = catalog.system_table_entries;
  register_one<PgTimezoneNames>(registry);
  register_one<PgTimezoneAbbrevs>(registry);
  register_one<InfoSchemaTables>(registry);
  register_one<InfoSchemaColumns>(registry);
  register_one<InfoSchemaKeyColumnUsage>(registry);
  register_one<InfoSchemaTableConstraints>(registry);
  register_one<InfoSchemaTriggers>(registry);
  register_one<TriggersStatus>(registry);
  register_one<PgMatviews>(registry);
}

const SystemTableEntry* find_system_table(const Catalog& catalog, std::string_view name) {
  const SystemTableEntries& registry = catalog.system_table_entries;
  if (registry.empty()) return nullptr;
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second.get();
}

namespace system_table_frame {

std::vector<std::string> column_names(std::span<const std::string_view> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (std::string_view c : columns) names.emplace_back(c);
  return names;
}

}  // namespace system_table_frame

}  // namespace viduvurar::catalog
