// CREATE TABLE and the DDL helpers it shares with ALTER TABLE, CREATE INDEX
// and the materialized views: turning the statement into a table definition
// (lower-cased names, positions, constraint indexes), checking foreign-key
// targets, creating the trees and storing the record.
//
// Order of effects: every check runs before anything is written; then the
// "_schema" tree (when missing), the row tree, one tree per index, the
// definition record; the definition enters the catalog last. A failed
// statement therefore leaves nothing in the catalog; its tree writes are
// undone by the caller dropping or rolling back the write transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

// Executes CREATE TABLE in the open write transaction. A TEMP table arrives
// under the internal name the connection gave it; the reserved-name check
// (names.hpp) runs here for every other table and, for TEMP tables, in the
// connection on the name as written.
// The column definition of a declared column at `position`: its name folded
// to lower case, its type, constraints, generated expression and collation.
sql::ColumnDef column_from_spec(const sql::ColumnSpec& spec, std::size_t position);

Result<void, sql::SqlError> execute_create_table(storage::WriteTxn& txn, Catalog& catalog,
                                                 const sql::CreateTableStmt& stmt);

// Appends the UNIQUE-constraint indexes ("__uq_{table}_{k}" unless named)
// and, when a key column is collated, the primary-key index ("__pk_{table}",
// "_1", "_2", ... when taken anywhere in the catalog).
Result<sql::TableSchema, sql::SqlError> add_constraint_indexes(const Catalog& catalog, sql::TableSchema table,
                                                               const std::vector<sql::UniqueIndexDef>& unique);

// FOREIGN KEY clauses as stored foreign keys (child positions, lower-cased
// parent and referenced names).
Result<std::vector<sql::ForeignKeySchema>, sql::SqlError> resolve_foreign_keys(
    const std::vector<sql::ForeignKeyDef>& clauses, const std::vector<sql::ColumnDef>& columns);

// Every foreign key must point at an existing table (the new definition
// itself, or a stored table) with a key that backs it, each child column of
// the type of the column it references (INTEGER vs REAL included: their keys
// never match); refusals are Unsupported.
Result<void, sql::SqlError> validate_foreign_key_targets(const Catalog& catalog, const sql::TableSchema& table,
                                                         const std::vector<sql::ForeignKeySchema>& fks);

// Adds and fills a child-side index ("__fk_{table}_{name or ordinal}") for
// every foreign key no plain index of the table covers.
Result<sql::TableSchema, sql::SqlError> ensure_fk_indexes(storage::WriteTxn& txn, const Catalog& catalog,
                                                          sql::TableSchema table);

// A GENERATED column may not mention another generated column.
Result<void, sql::SqlError> check_generated_column_refs(const std::vector<sql::ColumnDef>& columns);
void collect_referenced_column_names(const sql::Expr& e, std::vector<std::string>& out);
// An expression stored with a table (CHECK, GENERATED, index key expression,
// partial-index predicate) names only columns of `columns`; else
// ColumnNotFound with the lower-cased name. Checked when the expression is
// stored: afterwards it would fail every write of a row, even on a table
// that was empty when it was stored.
Result<void, sql::SqlError> check_stored_expr_columns(const std::vector<sql::ColumnDef>& columns, const sql::Expr& e);
// check_stored_expr_columns, then check_stored_expr_types with no target.
Result<void, sql::SqlError> check_stored_expr(const std::vector<sql::ColumnDef>& columns, const sql::Expr& e,
                                              const CancelTokenRef& cancel);
// The CHECK and GENERATED expressions of the column `col` of `columns` by
// the rules above, the GENERATED value and the DEFAULT (over no row) also
// converted to the column's type (stored_expr_types.hpp).
Result<void, sql::SqlError> check_column_exprs(const std::vector<sql::ColumnDef>& columns, const sql::ColumnDef& col,
                                               bool strict, const CancelTokenRef& cancel);

// Creates "_schema"; an existing tree is success.
Result<void, sql::SqlError> ensure_schema_tree(storage::WriteTxn& txn);
Result<void, sql::SqlError> check_logical_column_limit(std::size_t count);
// Creates the entry tree of every index of the definition, in order.
Result<void, sql::SqlError> create_index_trees(storage::WriteTxn& txn, const sql::TableSchema& table);
// new_table_schema for a layout whose limits the caller checked; a failure
// is a broken invariant ("unrepresentable schema column layout").
sql::TableSchema build_matview_table_schema(std::string name, std::vector<sql::ColumnDef> columns,
                                            std::vector<std::uint16_t> primary_key,
                                            std::vector<sql::CheckConstraint> checks,
                                            std::vector<sql::ForeignKeySchema> fks);

}  // namespace viduvurar::catalog
