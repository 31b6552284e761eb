// A read view of the open write transaction as it stands now: a registered
// read snapshot whose page map is a copy of the writer's map of changed
// pages and whose table directory is the writer's (every table and index
// tree of the catalog, the catalog trees, and the directory root).
//
// The copy shares page bodies with the writer. The writer changes a body
// only through copy-on-write of shared pages, so a page the view still
// holds is copied before the writer changes it again: the view keeps
// showing the state at the moment it was taken, whatever the statement
// writes afterwards. UPDATE takes one before its first row is written when a
// SET subquery reads the updated table (the pre-update snapshot).
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Refuses a poisoned transaction ("the operation was cancelled", "database
// transaction ID space is exhausted", or the failed-mutation message) and a
// tripped cancellation token.
Result<storage::ReadTxn, sql::SqlError> take_write_snapshot(storage::WriteTxn& txn, const catalog::Catalog& catalog);

}  // namespace viduvurar::exec
