// Schema validation: the three notes a catalog carries when its definitions
// break a rule (loading never refuses such a catalog), the foreign-key
// backing-index checks, the foreign-key column resolution, and the test
// whether a query body writes data.
//
// Notes, each the first breach in map order:
//   volatile_expression_note  a generated column, index key expression or
//                             partial-index predicate calls a volatile
//                             function (the connection then refuses every
//                             statement but the repairs);
//   primary_key_index_note    a table whose collated primary key has no
//                             backing index;
//   constraint_index_note     a table with a foreign key that is not fully
//                             backed (ensure_constraint_indexes builds them).
// Foreign keys resolve their parent by its stored name (find_stored_table):
// a TEMP or transition table named like the parent never takes its place.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::catalog {

// Recomputes the three notes from `catalog.tables`. Never fails.
void validate_table_schema(Catalog& catalog);

// True when some primary-key column of `table` is collated and `index` is a
// unique plain equality index over exactly the key columns in key order with
// matching collations (TEXT equal; INTERVAL both or neither IntervalLength).
bool index_backs_columns(const sql::TableSchema& table, const sql::IndexSchema& index);

// The referenced columns of a foreign key as parent positions, each with the
// collation the key needs: the column's own for TEXT, IntervalLength for an
// INTERVAL column carrying it, Binary otherwise. A missing name is
// ColumnNotFound; a count different from the child columns is
// ForeignKeyViolation "foreign key column count mismatch".
struct FkColumnKey {
  std::vector<std::uint16_t> positions;
  std::vector<sql::Collation> collations;
};
Result<FkColumnKey, sql::SqlError> resolve_fk_column_positions(const sql::TableSchema& parent,
                                                               const sql::ForeignKeySchema& fk);

// The index of `parent` that backs a reference to `key`, or none when the
// primary key itself does; ForeignKeyViolation when nothing does.
Result<const sql::IndexSchema*, sql::SqlError> check_fk_backing_index(const sql::TableSchema& parent,
                                                                      const FkColumnKey& key);
// resolve_fk_column_positions, then check_fk_backing_index.
Result<const sql::IndexSchema*, sql::SqlError> find_fk_target_index(const sql::TableSchema& parent,
                                                                    const sql::ForeignKeySchema& fk);

// The parent table of a stored foreign key: `child` itself when the name
// equals its own byte for byte, else the stored table of that name.
const sql::TableSchema* fk_parent_table(const Catalog& catalog, const sql::TableSchema& child,
                                        const sql::ForeignKeySchema& fk);

// Whether `table` has a plain equality index over the foreign key's child
// columns whose parts carry the needed collations (any part collation where
// the need is Binary).
bool has_fk_child_index(const sql::TableSchema& table, const sql::ForeignKeySchema& fk, const FkColumnKey& key);
bool is_fk_child_index(const sql::IndexSchema& index, const sql::ForeignKeySchema& fk, const FkColumnKey& key);

// INSERT, UPDATE and DELETE bodies write; a set operation writes when one of
// its operands does; a SELECT never (its subqueries are not examined).
bool body_modifies_data(const sql::SelectBody& body);

}  // namespace viduvurar::catalog
