// The named tables one side of a sync session works with, all taken from
// one read snapshot, and two helpers both sessions share.
//
// The list walks the snapshot's table directory itself (depth first, every
// page read verified from the file) rather than trusting a cached
// resolution: a page met twice, a duplicate name, a record of the wrong size
// or an overflow record is DatabaseCorrupted, two names sharing the 32-bit
// name hash NamedTableHashCollision. A table whose root the commit slot's
// named-table entries hold is listed with that root, not the directory
// record's (which may lag behind it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "replication/sync_error.hpp"
#include "replication/table_state.hpp"
#include "replication/transport.hpp"
#include "storage/error.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::replication {

struct SyncTable {
  std::string name;
  std::shared_ptr<TableSyncState> state;
};

struct SyncTableList {
  // The commit generation of the snapshot.
  std::uint64_t generation = 0;
  // One entry per named table, in no guaranteed order.
  std::vector<SyncTable> tables;
};

// A fresh read snapshot of the manager's last commit and its tables; the
// token, when given, is checked first and before every directory page.
Result<SyncTableList, storage::StorageError> list_sync_tables(storage::TxnManager& manager,
                                                              CancelTokenRef cancel = nullptr);

// Whether a name is reserved: at least 2 bytes, beginning "__".
inline bool is_reserved_table_name(std::string_view name) noexcept { return name.starts_with("__"); }

// The first reserved table of the list, or none.
const SyncTable* find_reserved_table(const std::vector<SyncTable>& tables) noexcept;

// "all-table sync does not support reserved table '{}'" for a name.
std::string reserved_table_refusal(std::string_view name);

// A local step's failure told to the peer: a StorageError is sent as an
// Error message with its text (a failed send is ignored) and returned
// unchanged; a success passes through.
template <class T>
Result<T, storage::StorageError> send_sync_error(Result<T, storage::StorageError> result,
                                                 SyncTransport& channel) {
  if (!result.ok()) (void)channel.send(msg::Error{result.error().message()});
  return result;
}

}  // namespace viduvurar::replication
