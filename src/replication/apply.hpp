// Applying a received plain patch to one named table: all of it in one write
// transaction or nothing, and only while the database's last commit is still
// the one the receiver advertised its tables from. The check of the commit
// generation and the taking of the writer role are one step
// (TxnManager::begin_write_if), so no other writer's commit can fall between
// the advertisement and the apply unnoticed. Entries are applied literally:
// Put inserts or replaces, Tombstone deletes (an absent key is no error).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "replication/patch.hpp"
#include "storage/error.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::replication {

struct ApplyOutcome {
  // False when the database committed since `expected_generation`: nothing
  // was written and no table created.
  bool applied = false;
  // The number of entries of the patch, every one of which was written.
  std::uint64_t written = 0;
  // Always 0 for plain patches; they travel in PatchAck beside `written`.
  std::uint64_t kept_local = 0;
  std::uint64_t unchanged = 0;
  // The commit generation the apply produced.
  std::uint64_t generation = 0;
};

// An invalid patch is the storage error Sync with the patch error's text;
// the engine's refusals and failures come back unchanged, after rollback.
Result<ApplyOutcome, storage::StorageError> apply_sync_patch(storage::TxnManager& manager,
                                                             std::string_view table, const SyncPatch& patch,
                                                             std::uint64_t expected_generation,
                                                             CancelTokenRef cancel = nullptr);

}  // namespace viduvurar::replication
