// The responder of a sync session: serves one connection that `.listen`
// accepted. It answers the handshake, advertises its tables from one read
// snapshot, and follows the initiator: one table scope at a time, digest
// and entry requests about the advertised tables (one page each), and
// patches applied to the table of the open scope, each in a write
// transaction of its own that commits before its PatchAck goes out.
//
// A patch is applied only while the database's last commit has the
// generation the responder expects: first that of the advertised snapshot,
// then that of its own last applied patch. So a commit by another writer
// after the advertisement refuses the next patch ("sync target changed after
// its table list was advertised"), and every applied patch agrees with the
// table list the initiator compared against. Applied patches stay; the
// exchange has no transaction of its own.
//
// Most refusals inside the request loop are sent back as Error and the next
// message is read; the failures that end the exchange are listed with
// sync_serve_session.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "replication/initiator.hpp"
#include "replication/socket.hpp"
#include "replication/sync_error.hpp"
#include "replication/transport.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::replication {

// The exchange over an open channel, from the first message to the end.
// Ends without telling the initiator: a first message other than Done,
// Error or TableListRequest, a peer Error, Done inside a scope, any channel
// failure. Ends after an Error to the initiator: a CRDT-aware table list
// request, a reserved local table, a refused own advertisement, a failed
// listing, an undecodable or CRDT patch, a failed apply, a changed database.
Result<std::vector<SyncResult>, SyncError> run_responder(storage::Database& database,
                                                         NoiseTransport& channel);

// The whole session on an accepted socket (which it owns and closes): the
// node id, the socket options, the handshake and the exchange. Failures are
// converted for the shell (sync_error_to_engine_error), except the node id's,
// which is a storage error already.
Result<std::vector<SyncResult>, storage::StorageError> sync_serve_session(storage::Database& database,
                                                                          Socket socket, const SyncKey& key);

}  // namespace viduvurar::replication
