// Stand-in for the referencing-side foreign-key check that the INSERT side of
// the write path owns and that is not on this branch yet. It lives in its own
// namespace so that the shared version can replace it without a clash; the
// calls switch to the shared name once both are merged. DEFERRABLE INITIALLY
// DEFERRED foreign keys are refused with Unsupported here.
#pragma once

#include <span>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec::standin {

// One foreign key of one row: satisfied by a NULL referencing value, by a
// row that references itself, or by an existing referenced row.
Result<void, sql::SqlError> check_row_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                   const sql::TableSchema& table, const sql::ForeignKeySchema& fk,
                                                   std::span<const sql::Value> row);

}  // namespace viduvurar::exec::standin
