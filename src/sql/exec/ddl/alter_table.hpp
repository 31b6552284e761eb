// ALTER TABLE: ADD COLUMN, DROP COLUMN, RENAME COLUMN, RENAME TO, and
// ENABLE / DISABLE TRIGGER (one trigger or ALL).
//
// No stored row is rewritten. ADD COLUMN appends a column record at the next
// free physical position (rows written before it read the column's DEFAULT
// when they are decoded); DROP COLUMN retires the column's physical
// position; renames rewrite names inside definitions only. Every changed
// definition is written to "_schema" and put into the catalog, which raises
// the generation.
//
// Failures may leave earlier steps applied to the transaction and the
// catalog; the connection undoes a failed statement as a whole.
//
// Renaming a column rewrites the CHECK and GENERATED texts of the table on
// their syntax (rename_refs.hpp) and the referenced-column names of foreign
// keys that point at it; DEFAULT texts, index expressions and predicates,
// views, triggers and materialized views keep the old name. Renaming a table
// moves its row and index trees and the foreign keys that name it; trigger
// definitions, views and materialized-view texts keep the old name.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Creates "_schema" when missing, then runs `execute_alter_table`.
Result<void, sql::SqlError> execute_alter_table_entry(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::AlterTableStmt& stmt);
Result<void, sql::SqlError> execute_alter_table(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::AlterTableStmt& stmt);

}  // namespace viduvurar::exec
