// Stand-ins for write services that the INSERT side of the write path owns
// and that are not on this branch yet: index entry maintenance for a changed
// row and the referencing-side foreign-key check. They live in their own
// namespace so that the shared versions can replace them without a clash;
// the INSERT owner swaps the calls to the shared names once both are merged.
//
// Scope of the stand-ins: B-tree indexes are maintained; a full-text or GIN
// index on a changed table is refused with Unsupported (never skipped); ANN
// indexes hold no entries here. DEFERRABLE INITIALLY DEFERRED foreign keys
// are refused with Unsupported by the check.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec::standin {

struct IndexChange {
  bool remove = false;
  bool insert = false;
};

// Per index in table order: replace the entry when the row key changed or a
// column the key reads changed (values_identical); a partial index by its
// predicate over the old and the new row.
Result<std::vector<IndexChange>, sql::SqlError> index_change_flags(const sql::TableSchema& table,
                                                                   const eval::ColumnScope& scope,
                                                                   std::span<const sql::Value> old_row,
                                                                   std::span<const sql::Value> new_row,
                                                                   bool key_changed, const CancelTokenRef& cancel);

Result<void, sql::SqlError> remove_row_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                     const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                                     std::span<const sql::Value> row,
                                                     std::span<const sql::Value> key_values);

// Writes the row's entry; a unique key already held fails ("duplicate
// primary key" for an index that backs the primary key, else "unique
// constraint violated on index '{}'") unless a key value is NULL.
Result<void, sql::SqlError> insert_row_index_entry(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                   const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                                   std::span<const sql::Value> row,
                                                   std::span<const sql::Value> key_values);

// Every index entry of the row removed.
Result<void, sql::SqlError> update_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                 const eval::ColumnScope& scope, std::span<const sql::Value> row,
                                                 std::span<const sql::Value> key_values);

// One foreign key of one row: satisfied by a NULL referencing value, by a
// row that references itself, or by an existing referenced row.
Result<void, sql::SqlError> check_row_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                   const sql::TableSchema& table, const sql::ForeignKeySchema& fk,
                                                   std::span<const sql::Value> row);

}  // namespace viduvurar::exec::standin
