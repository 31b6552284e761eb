// Dropping a named table that is usually not there: the persisted ANN
// segment a write to its base table makes stale is probed for by every
// INSERT, UPDATE and DELETE of a table with a vector index, and almost
// always absent.
//
// Invariants:
// - The answer is the writer's own directory: a table the transaction
//   created, dropped or renamed is seen as the transaction left it.
// - The transaction remembers its last absent name (WriteTxn's
//   absent_table_) only while its directory is the committed one it began
//   from (not dirty): a committed directory never changes, so a later
//   statement of the same transaction gets the same answer without the
//   descent. While the directory is dirty the memo is neither read nor
//   written; a savepoint rollback to a clean directory brings back the one
//   the memo describes.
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
