// The catalog as the schema derivations see it (`sql::SchemaLookup`): tables
// through `find_table`, and an index name through the table that owns it.
// Borrows the catalog, which must outlive the lookup and not change while it
// is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/catalog/catalog.hpp"
#include "sql/schema/output_columns.hpp"

namespace viduvurar::catalog {

class CatalogSchemaLookup final : public sql::SchemaLookup {
 public:
  explicit CatalogSchemaLookup(const Catalog& catalog) : catalog_(catalog) {}
  const sql::TableSchema* find_table(std::string_view name) const override;
  std::optional<std::string> index_table(std::string_view lowered_index_name) const override;

 private:
  const Catalog& catalog_;
};

}  // namespace viduvurar::catalog
