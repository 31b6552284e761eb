// Re-checking stored rows against foreign keys after a schema change made
// their referenced keys uncertain: a materialized view refresh that removed
// or changed rows other tables point at, and ALTER TABLE ... ADD COLUMN with
// a foreign key whose DEFAULT the existing rows now read.
//
// The referencing table is read in batches of at most 256 entries (the
// transaction is never used while a cursor is open); every row is decoded
// under the given definition (so rows that predate a column read its
// DEFAULT) and checked against each named foreign key as a write would check
// it: NULL keys pass, a row referring to itself passes, DEFERRABLE INITIALLY
// DEFERRED keys queue their check for the commit, every other key must find
// its referenced row now or the check fails with ForeignKeyViolation.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Visits every stored row of `table` decoded under `table` (rows that predate
// a column read its DEFAULT), in key order, in batches of at most 256 entries,
// polling the transaction's cancellation token per row; the first error of
// the visitor ends the scan.
using StoredRowVisitor = std::function<Result<void, sql::SqlError>(const plan::Row&, const eval::ColumnScope&)>;
Result<void, sql::SqlError> for_each_stored_row(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                const StoredRowVisitor& visit);

// Checks every stored row of `child` against `keys` (foreign keys of
// `child`, by pointer into child.foreign_keys); parents are resolved in
// `catalog`.
Result<void, sql::SqlError> recheck_foreign_keys_of(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                    const sql::TableSchema& child,
                                                    std::span<const sql::ForeignKeySchema* const> keys);

// For every table (once, in name order) whose foreign keys reference
// `parent` (its own self-references included), checks its rows against
// those keys.
Result<void, sql::SqlError> recheck_referencing_tables(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                       std::string_view parent);

}  // namespace viduvurar::exec
