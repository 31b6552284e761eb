// Building and copying table definitions (sql::TableSchema): the constructor
// that checks every stored position and computes the physical layout, the
// plain-index builder, index lookup by name, the name order, and the
// collation questions the constraint code asks of a column.
//
// Invariants of a definition made by `new_table_schema` (and so of every
// definition the catalog holds or decodes):
//   - at most 65,535 columns;
//   - primary-key positions are distinct and below the column count;
//   - every column key part, foreign-key column and ANN-filter column names a
//     column;
//   - the physical column count (non-key columns plus dropped positions) is at
//     most 65,536; dropped positions are strictly increasing and below it;
//   - the derived layout lists agree (see sql/schema/table_schema.hpp).
// `strict` starts false; callers that carry a flag set it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::catalog {

using sql::ColumnDef;
using sql::ForeignKeySchema;
using sql::IndexKeyPart;
using sql::IndexSchema;
using sql::TableSchema;

// TableSchema::new: takes the parts, checks them and computes the layout.
// Failures are InvalidValue: "schema exceeds 65535 logical columns", "schema
// physical column position exceeds u16", "invalid dropped physical column
// positions", and the position checks of the header comment.
Result<TableSchema, sql::SqlError> new_table_schema(std::string name, std::vector<ColumnDef> columns,
                                                    std::vector<std::uint16_t> primary_key,
                                                    std::vector<IndexSchema> indexes,
                                                    std::vector<sql::CheckConstraint> checks,
                                                    std::vector<ForeignKeySchema> foreign_keys,
                                                    std::vector<std::uint16_t> dropped_positions);

// Rebuilds a definition from its own parts (after its column list or indexes
// changed), keeping `strict`. A definition known to be valid that fails here
// is a broken invariant: the process stops with "unrepresentable schema
// column layout".
TableSchema rebuild_table_schema(TableSchema schema);

// A plain B-tree index over column positions: one key part per position,
// paired with `collations` in order (as many parts as the shorter list), or
// Binary for every part when `collations` is empty.
IndexSchema index_on_columns(std::string name, const std::vector<std::uint16_t>& positions,
                             const std::vector<sql::Collation>& collations, bool unique,
                             std::optional<std::string> predicate_sql = std::nullopt,
                             std::optional<sql::Expr> predicate = std::nullopt);

// The first index whose stored name equals the ASCII-lowercased `name`
// byte for byte (an index stored with capitals is never found), or null.
const IndexSchema* find_index(const TableSchema& table, std::string_view name);

// The column whose name equals `name` ignoring ASCII case, or null.
const ColumnDef* find_column(const std::vector<ColumnDef>& columns, std::string_view name);

// Stable order by name bytes (a prefix sorts first).
void sort_table_schemas_by_name(std::vector<TableSchema>& tables);

// A column whose key order is not plain byte order: TEXT with a collation
// other than Binary, or INTERVAL with IntervalLength.
bool is_collated_column(const ColumnDef& column) noexcept;
// Whether some primary-key column is collated.
bool primary_key_is_collated(const TableSchema& table) noexcept;
// A B-tree index with no predicate and only column key parts.
bool is_plain_equality_index(const IndexSchema& index) noexcept;
// Whether `index` is a plain equality index with column key parts exactly
// at `positions`, in order.
bool index_covers_exactly(const IndexSchema& index, const std::vector<std::uint16_t>& positions) noexcept;

// The copy of a definition without one non-key column (ALTER TABLE DROP
// COLUMN): its physical position joins the dropped list, later positions
// move down by one in every list, table CHECKs that mention the column are
// left out. Passing a primary-key column is a broken invariant.
TableSchema without_column(const TableSchema& table, std::uint16_t column);

}  // namespace viduvurar::catalog
