// The initiator of a sync session: pushes every table of the local database
// to a peer that waits with `.listen`, over one connection.
//
// The exchange, after the handshake: TableListRequest, the peer's
// TableListResponse (validated), then for every name of either side in
// ascending bytewise order, unless both sides hold equal non-zero root
// digests: TableSyncBegin, the difference (DigestRequest / DigestResponse
// pairs, one at a time), at most one PatchData answered by PatchAck, and
// TableSyncEnd; finally Done and the close. Replication is one-way: the
// initiator never writes its own tables and never takes entries from the
// peer. Its local side is one read snapshot taken after the peer's list
// arrived; what other writers commit later is not pushed.
//
// Failures the peer should hear of (a refused advertisement, a reserved
// local table, a failed listing, walk or difference, a patch that cannot be
// built) are sent to it as Error before the run gives up; transport
// failures, a peer's Error and unexpected messages are not answered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "replication/message.hpp"
#include "replication/patch.hpp"
#include "replication/sync_error.hpp"
#include "replication/transport.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::replication {

// One pushed patch: the table and the counters of its PatchAck.
struct SyncResult {
  std::string name;
  std::uint64_t written = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t unchanged = 0;
};

// Validates one advertisement, entry by entry; the refusal text of the first
// bad entry.
Result<void, std::string> check_table_advertisement(std::span<const TableInfo> tables);

// Sends one patch and waits for its acknowledgement.
Result<msg::PatchAck, SyncError> push_table_patch(const SyncPatch& patch, SyncTransport& transport);

// The report lines, each ending in a line break: "No tables synced.", or
// "  {name}: {written} entries" per result and "Synced {} table(s), {} total entries.".
std::string sync_report(std::span<const SyncResult> results);

// The exchange over an open channel, from the table list request to Done and
// the close.
Result<std::vector<SyncResult>, SyncError> run_initiator(storage::Database& database, SyncTransport& channel,
                                                         std::uint64_t node_id);

// Parses the address literal, connects (30 s), configures the socket, runs
// the handshake and the exchange. Failures are converted for the shell
// (sync_error_to_engine_error).
Result<std::vector<SyncResult>, storage::StorageError> sync_push(storage::Database& database,
                                                                 std::string_view address, const SyncKey& key,
                                                                 std::uint64_t node_id);

}  // namespace viduvurar::replication
