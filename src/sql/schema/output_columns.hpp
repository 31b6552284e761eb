// The output columns of queries and FROM items, derived statically from the
// query tree and the table definitions: names, types (NULL where not known),
// nullability and collations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::sql {

// What the derivations need of the catalog.
class SchemaLookup {
 public:
  virtual ~SchemaLookup() = default;
  // The definition of a table, compared ASCII case-insensitively, or null.
  virtual const TableSchema* find_table(std::string_view name) const = 0;
  // The table behind an index name (looked up lower-cased), or none.
  virtual std::optional<std::string> index_table(std::string_view lowered_index_name) const = 0;
};

// The output column names and collations of one CTE.
struct CteColumns {
  std::vector<std::string> names;
  std::vector<std::uint8_t> collations;
};
// CTE names (lower case) to their columns.
using WithScope = std::map<std::string, std::shared_ptr<const CteColumns>>;

using OutputColumns = std::vector<ColumnDef>;

std::optional<OutputColumns> derive_output_columns(const SchemaLookup& catalog, const WithScope& scope,
                                                   const SelectQuery& q);
std::optional<OutputColumns> derive_body_columns(const SchemaLookup& catalog, const WithScope& scope,
                                                 const SelectBody& body);
std::optional<OutputColumns> resolve_from_item_columns(const SchemaLookup& catalog, const WithScope& scope,
                                                       const SelectQuery* derived, std::string_view name,
                                                       std::string_view qualifier);
std::vector<std::uint8_t> query_output_collations(const SchemaLookup& catalog, const WithScope& scope,
                                                  const SelectQuery& q, size_t expected);
// The name a query's output column carries when the query's rows are read
// as a source (a derived table, a CTE, a view): an item written as a
// qualified column without alias, output as "q.c", is the column c there, as
// if written c (a quoted alias of that same form is read the same way); any
// other name is kept.
std::string source_column_name(std::string_view name);
// A source's schema from a query's output names, each through
// source_column_name.
Result<TableSchema, SqlError> schema_from_columns(std::string_view name, const CteColumns& cte);
void append_qualified_columns(OutputColumns& layout, std::string_view qualifier, const TableSchema& table);
// The name of the table a name refers to: the name itself when it is a
// table, else the table behind an index of that name, else the name unchanged.
std::string index_owner_table(const SchemaLookup& catalog, std::string_view name);

}  // namespace viduvurar::sql
