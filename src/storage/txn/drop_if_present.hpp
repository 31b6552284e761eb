// Dropping a named table that is usually not there: the persisted ANN
// segment a write to its base table makes stale is probed for by every
// INSERT, UPDATE and DELETE of a table with a vector index, and almost
// always absent.
//
// Invariants:
// - The answer is the writer's own directory: a table the transaction
//   created, dropped or renamed is seen as the transaction left it.
// - An absence is remembered for the thread's last probe only while the
//   writer's directory is the committed one (not dirty), keyed by the
//   manager and the committed slot's txn id; a committed slot never changes,
//   so a later statement of the same or another writer on that slot gets
//   the same answer without the descent.
// - Nothing is built for an absent name (no TableNotFound error, no page
//   made writable); a present one is dropped by WriteTxn::drop_table.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

class WriteTxn;

// drop_table when the transaction's directory holds `name` (true); false,
// with nothing changed, when it does not.
Result<bool, StorageError> drop_table_if_present(WriteTxn& txn, std::string_view name);

}  // namespace viduvurar::storage
