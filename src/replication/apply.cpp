/*
 * Replays a patch in its own order inside one write transaction, creating the table first if
 * needed. The commit is the last step, so a return before it publishes nothing.
 */
#include "replication/apply.hpp"

#include "storage/txn/write_txn.hpp"

namespace viduvurar::replication {

Result<ApplyOutcome, storage::StorageError> apply_sync_patch(storage::TxnManager& manager,
                                                             std::string_view table, const SyncPatch& patch,
                                                             std::uint64_t expected_generation,
                                                             CancelTokenRef cancel) {
  // Checked before the writer role is taken, so an invalid patch does not open a transaction.
  if (auto valid = validate_patch(patch); !valid.ok())
    return Err{storage::StorageError::sync(valid.error().message())};
  std::optional<storage::WriteTxn> txn = VIDU_TRY(manager.begin_write_if(expected_generation));
  if (!txn) return ApplyOutcome{};
  txn->set_cancel(std::move(cancel));
  // A table that already exists is fine and its rows stay as the base for the patch; other errors
  // end the apply.
  if (auto created = txn->create_table(table); !created.ok()) {
    if (!created.error().is(storage::StorageError::Kind::TableAlreadyExists))
      return Err{std::move(created).error()};
  }
  ApplyOutcome outcome;
  for (const PatchEntry& entry : patch.entries) {
    if (entry.kind == PatchEntryKind::Put) {
      VIDU_TRY(txn->insert(table, entry.key, entry.value));
    } else {
      VIDU_TRY(txn->delete_key(table, entry.key));
    }
    ++outcome.written;
  }
  outcome.generation = VIDU_TRY(txn->commit());
  outcome.applied = true;
  return outcome;
}

}  // namespace viduvurar::replication
