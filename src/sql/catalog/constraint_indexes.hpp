// Constraint indexes: the equality indexes a collated primary key (its row
// key orders bytes, not the collation) and every foreign key (an index on the
// child columns) need. CREATE TABLE builds them with the table; a catalog
// written by an earlier version may lack them, which the validation notes
// record. `ensure_constraint_indexes` runs after every load for a write
// transaction: while a note is set it adds the missing indexes to every
// table (in name order, so the names chosen are the same on every run),
// fills them from the rows, stores the changed definitions and checks that
// the notes are gone. On any failure the write transaction is rolled back to
// a savepoint and the catalog put back as it was.
//
// Names: "__pk_{table}", "__fk_{table}_{fk name or ordinal}", a taken name
// getting "_1", "_2", ...; the entries of index i of table t live in the tree
// "__idx_{t}_{i}" (index_tree_name.hpp).
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/index_tree_name.hpp"
#include "sql/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

// Nothing when both index notes are absent; otherwise the snapshot taken
// before the rebuild (for the caller's own undo), or the failure.
Result<LoadOutcome, sql::SqlError> ensure_constraint_indexes(storage::WriteTxn& txn, Catalog& catalog);

}  // namespace viduvurar::catalog
