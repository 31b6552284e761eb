// The in-place path of UPDATE: for a table whose rows no index, constraint,
// trigger or foreign key watches, and a statement without RETURNING that
// assigns no primary-key column, the selected rows are changed by patching
// their stored records: only the key, the assigned cells and the columns
// the SET values and STORED generated columns read are decoded; a new value
// of the same encoded size overwrites its cell, anything else re-lays the
// record; STORED generated columns are recomputed; every selected row is
// written back under its unchanged key (changed or not) after all of them
// were rewritten. When the assigned and STORED generated columns are all NOT
// NULL and fixed-width, rows selected by a primary-key range or a full scan
// are instead patched where they lie, during one walk of the range or table
// (each row's WHERE and SET values read only that row, so the order of the
// walk cannot change what a row sees)
// (WriteTxn::rewrite_in_place_compiled): a record holding a NULL or a value
// of another type in one of those cells, or written under an older layout,
// is rewritten into a copy that joins the write-back batch instead.
//
// It either handles the whole statement and returns the row count, or says
// (before reading any row) that it does not apply; the caller then takes the
// general path. SET targets that name no column or a generated column are
// errors of the statement, not a fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// One SET item of the in-place path: the value expression, the target
// column, its logical index and physical position (all borrowed).
struct InPlaceAssignment {
  const sql::Expr* value;
  const sql::ColumnDef* column;
  std::uint16_t logical;
  std::uint32_t physical;
};

// Whether nothing watches the rows the statement changes: the table has no
// index, CHECK, foreign key (its own or a referencing table's) or BEFORE or
// AFTER trigger of UPDATE, the statement has no RETURNING and assigns no
// primary-key column.
bool update_is_unwatched(catalog::Catalog& catalog, const sql::UpdateStmt& stmt, const sql::TableSchema& table);

Result<std::optional<std::uint64_t>, sql::SqlError> rewrite_updated_rows(storage::WriteTxn& txn,
                                                                         catalog::Catalog& catalog,
                                                                         const sql::UpdateStmt& stmt,
                                                                         const sql::TableSchema& table,
                                                                         const eval::ColumnScope& scope,
                                                                         std::span<const sql::Value> params);

// The in-place walk over an exact primary-key range with a SET list, STORED
// generated plans and SET inputs resolved beforehand (the compiled UPDATE's
// range form). The caller has checked everything rewrite_updated_rows
// checks before its walk, no RETURNING and fixed-width NOT NULL targets and
// STORED generated columns, but may take a table whose indexes and foreign
// keys read none of the assigned or generated columns for an unwatched one:
// the walk writes the table's tree alone.
Result<std::uint64_t, sql::SqlError> rewrite_range_in_place(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                            const eval::ColumnScope& scope,
                                                            std::span<const InPlaceAssignment> set,
                                                            const StoredGeneratedPlans& generated,
                                                            std::span<const InputColumn> inputs,
                                                            const plan::PrimaryKeyRange& range,
                                                            std::span<const sql::Value> params);

// Whether every column is NOT NULL, of a fixed-width type (INTEGER, REAL,
// BOOLEAN, TIME, DATE, TIMESTAMP, INTERVAL) and without a DEFAULT other than
// a literal of exactly its type: such cells can be patched at fixed size.
bool all_fixed_width_not_null(std::span<const sql::ColumnDef> columns);

}  // namespace viduvurar::exec
