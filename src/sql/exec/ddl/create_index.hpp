// CREATE INDEX inside the open write transaction, and the pieces the
// connection's two-phase CREATE INDEX CONCURRENTLY builds from.
//
// Order of effects (`execute_create_index`): every check (table, name, key
// parts, the build preparation) runs before anything is written; then the
// "_schema" tree when missing, the index tree, its entries, the definition
// record; the catalog changes last. A failure after the first write leaves
// trees in the write transaction that the connection's statement undo drops.
//
// Index names are stored lower-cased and are unique per table only. An ANN
// index is checked like the others and gets its (empty) tree, but no
// entries: the vector index over its column is built in memory by the first
// query that can use it, or loaded from a persisted segment.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<void, sql::SqlError> execute_create_index(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::CreateIndexStmt& stmt);

// The statement as an index definition for `table`; `name` is stored as given.
Result<sql::IndexSchema, sql::SqlError> validate_create_index(const sql::CreateIndexStmt& stmt,
                                                              const sql::TableSchema& table, std::string_view name);

// The key expressions and predicate of an index must be computable for the
// types of the columns they read (catalog::check_stored_expr), else the error
// every written row would give. A materialized view's columns are typed from
// its query's first row source, and other rows may hold other types: its
// indexes are left to their build.
Result<void, sql::SqlError> check_index_expr_types(const catalog::Catalog& catalog, const sql::TableSchema& table,
                                                   const sql::IndexSchema& index, const CancelTokenRef& cancel);

// The lower-cased name of the table the statement's table name resolves to:
// a table of that name, else the table owning an index of that name, else
// the name itself.
std::string resolve_index_table(const catalog::Catalog& catalog, std::string_view written);

// The entries of every row of the table, read from a snapshot or from the
// write transaction.
Result<catalog::IndexEntries, sql::SqlError> collect_index_entries_read(const catalog::IndexBuildInput& input,
                                                                        storage::ReadTxn& snapshot,
                                                                        std::string_view table_tree);
Result<catalog::IndexEntries, sql::SqlError> collect_index_entries_write(const catalog::IndexBuildInput& input,
                                                                         storage::WriteTxn& txn,
                                                                         std::string_view table_tree);

}  // namespace viduvurar::exec
