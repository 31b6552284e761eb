/*
 * Answers table and index lookups from the borrowed catalog.
 */
#include "sql/catalog/schema_lookup.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::catalog {

const sql::TableSchema* CatalogSchemaLookup::find_table(std::string_view name) const {
  return catalog::find_table(catalog_, name);
}

// Scans the indexes of the tables in turn. Only the stored name is folded, so an argument holding
// a capital never matches.
std::optional<std::string> CatalogSchemaLookup::index_table(std::string_view lowered_index_name) const {
  for (const auto& [key, table] : catalog_.tables)
    for (const sql::IndexSchema& index : table.indexes)
      if (sql::ascii_lower(index.name) == lowered_index_name) return table.name;
  return std::nullopt;
}

}  // namespace viduvurar::catalog
