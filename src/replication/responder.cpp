/*
 * Serves one sync exchange as a loop that reads a message, acts on it and answers. The opening
 * message decides whether there is anything to do; after the table list is sent, serve() handles
 * each further message except Done and Error. It opens and closes a table scope, reads pages
 * through the advertised states, or applies a patch. These steps share the open scope, the
 * expected commit generation and the results so far. A refusal sent from serve() counts as
 * success, so the loop goes on, while an Err ends the exchange.
 */
#include "replication/responder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "replication/apply.hpp"
#include "replication/node_id.hpp"
#include "replication/table_list.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::replication {

namespace {

using storage::StorageError;

// Sends a refusal and ends with `outcome`, or with the send's own failure.
SyncError refuse_and_end(NoiseTransport& channel, std::string text, SyncError outcome) {
  auto sent = channel.send(msg::Error{std::move(text)});
  // If the refusal could not be sent, the channel's failure replaces the reason for refusing.
  if (!sent.ok()) return std::move(sent).error();
  return outcome;
}

// Good for one run(): the results are moved out at the end and no state is reset. Database and
// channel are held by reference and must outlive the object.
class Responder {
 public:
  Responder(storage::Database& database, NoiseTransport& channel) : database_(database), channel_(channel) {}

  Result<std::vector<SyncResult>, SyncError> run() {
    SyncMessage first = VIDU_TRY(channel_.receive());
    // Done as the opening message is a session without work: it ends normally with an empty result
    // list.
    if (first.is<msg::Done>()) return finish();
    if (msg::Error* e = first.get<msg::Error>()) return Err{SyncError::remote(std::move(e->message))};
    const msg::TableListRequest* request = first.get<msg::TableListRequest>();
    if (request == nullptr) return Err{SyncError::unexpected_message("TableListRequest", first.name())};
    if (request->crdt_aware) {
      return Err{refuse_and_end(channel_, "peers use different CRDT modes",
                                SyncError::handshake("peer uses a different CRDT mode"))};
    }
    VIDU_TRY(advertise());
    for (;;) {
      SyncMessage m = VIDU_TRY(channel_.receive());
      if (m.is<msg::Done>()) {
        if (active_) return Err{SyncError::unexpected_message("TableSyncEnd", "Done")};
        return finish();
      }
      if (msg::Error* e = m.get<msg::Error>()) return Err{SyncError::remote(std::move(e->message))};
      VIDU_TRY(serve(m));
    }
  }

 private:
  Result<std::vector<SyncResult>, SyncError> finish() {
    // The channel is closed before the results are handed out, so a failed close is reported in
    // their place.
    VIDU_TRY(channel_.close());
    return std::move(results_);
  }

  Result<void, SyncError> reply(SyncMessage message) { return channel_.send(message); }
  // Success here means that the refusal went out, not that the request was served.
  Result<void, SyncError> refuse(std::string text) { return channel_.send(msg::Error{std::move(text)}); }

  Result<void, SyncError> advertise() {
    SyncTableList listing = VIDU_TRY(send_sync_error(
        list_sync_tables(database_.txn_manager(), database_.current_cancel_token()), channel_));
    // The generation comes from the same snapshot as the roots and digests below, which ties later
    // patches to the state the peer compared against.
    expected_generation_ = listing.generation;
    if (const SyncTable* reserved = find_reserved_table(listing.tables)) {
      std::string text = reserved_table_refusal(reserved->name);
      return Err{refuse_and_end(channel_, text, SyncError(StorageError::sync(text)))};
    }
    std::vector<TableInfo> infos;
    infos.reserve(listing.tables.size());
    tables_.reserve(listing.tables.size());
    for (SyncTable& t : listing.tables) {
      // Copies the name and reads the state first, because the next statement moves both out of
      // the listing.
      infos.push_back(TableInfo{t.name, t.state->root_page(), t.state->root_digest()});
      tables_.emplace(std::move(t.name), std::move(t.state));
    }
    // The listing arrives in directory walk order. Sorting compares bytes, so "a10" comes before
    // "a2"; the check and the reply both see this order.
    std::sort(infos.begin(), infos.end(),
              [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    if (auto checked = check_table_advertisement(infos); !checked.ok()) {
      std::string text = std::move(checked).error();
      return Err{refuse_and_end(channel_, text, SyncError(StorageError::sync(text)))};
    }
    return reply(msg::TableListResponse{std::move(infos)});
  }

  // The state of the active table for a page request, or the refusal sent.
  Result<TableSyncState*, SyncError> request_table(const std::vector<std::uint32_t>& pages,
                                                   const char* outside, const char* not_one) {
    // A null state returned as success means a refusal has already been sent, and the caller must
    // not reply again. Err is left for a send that failed.
    if (!active_) {
      VIDU_TRY(refuse(outside));
      return nullptr;
    }
    const auto it = tables_.find(*active_);
    // A scope can be open for a table that is not in tables_: serve() accepts one when the
    // initiator names a root page. Such a table can take patches but has no pages to serve.
    if (it == tables_.end()) {
      VIDU_TRY(refuse(fmt::format("table '{}' was not advertised", storage::display_name(*active_))));
      return nullptr;
    }
    // The size is tested first, so pages[0] exists when it is read, even for an empty request.
    if (pages.size() != 1 || pages[0] == kAbsentRoot) {
      VIDU_TRY(refuse(not_one));
      return nullptr;
    }
    // Borrowed from tables_, which keeps ownership and is not changed once the list has been
    // advertised.
    return it->second.get();
  }

  Result<void, SyncError> serve(SyncMessage& m) {
    if (msg::TableSyncBegin* begin = m.get<msg::TableSyncBegin>()) {
      if (active_) return refuse("nested table sync scope");
      if (is_reserved_table_name(begin->name))
        return refuse("reserved tables cannot be synchronized directly");
      // With kAbsentRoot the initiator offers no root of its own, so the table has to be one
      // advertised here. Any other root page opens the scope even for a name unknown on this side.
      if (begin->root_page == kAbsentRoot && !tables_.contains(begin->name))
        return refuse("table was advertised by neither peer");
      active_ = std::move(begin->name);
      return {};
    }
    if (const msg::TableSyncEnd* end = m.get<msg::TableSyncEnd>()) {
      // On a mismatch the open scope stays as it was, so the initiator can still end it with the
      // right name.
      if (!active_ || *active_ != end->name) return refuse("table sync end does not match the active table");
      active_.reset();
      return {};
    }
    if (const msg::DigestRequest* request = m.get<msg::DigestRequest>()) {
      TableSyncState* state = VIDU_TRY(request_table(request->pages, "digest request outside a table sync",
                                                     "digest request must contain exactly one page"));
      if (state == nullptr) return {};
      // A page that cannot be read is answered with a refusal and the session continues, unlike a
      // failed patch. The state still belongs to the listing's snapshot, as patches do not replace
      // entries of tables_.
      auto digest = state->page_digest(request->pages[0]);
      if (!digest.ok()) return refuse(digest.error().message());
      return reply(msg::DigestResponse{{std::move(digest).value()}});
    }
    if (const msg::EntriesRequest* request = m.get<msg::EntriesRequest>()) {
      TableSyncState* state = VIDU_TRY(request_table(request->pages, "entries request outside a table sync",
                                                     "entries request must contain exactly one page"));
      if (state == nullptr) return {};
      auto entries = state->leaf_entries(request->pages[0]);
      if (!entries.ok()) return refuse(entries.error().message());
      return reply(msg::EntriesResponse{std::move(entries).value()});
    }
    if (const msg::PatchData* data = m.get<msg::PatchData>()) {
      if (!active_) return refuse("patch outside a table sync");
      return apply(data->bytes);
    }
    return refuse("unexpected message in table sync");
  }

  // Needs an open scope, which serve() checks, because *active_ is read here without a test.
  Result<void, SyncError> apply(const std::vector<std::uint8_t>& bytes) {
    auto decoded = decode_patch(bytes);
    // The result of this send is dropped, unlike in refuse_and_end, so the decode error is
    // returned even when the channel has failed too.
    if (!decoded.ok()) {
      (void)channel_.send(msg::Error{decoded.error().message()});
      return Err{SyncError(std::move(decoded).error())};
    }
    const SyncPatch& patch = *decoded;
    if (patch.crdt) {
      return Err{refuse_and_end(channel_, "patch CRDT mode differs from the negotiated session",
                                SyncError::handshake("patch uses a different CRDT mode"))};
    }
    const ApplyOutcome outcome =
        VIDU_TRY(send_sync_error(apply_sync_patch(database_.txn_manager(), *active_, patch,
                                                  expected_generation_, database_.current_cancel_token()),
                                 channel_));
    if (!outcome.applied) {
      std::string text = "sync target changed after its table list was advertised";
      return Err{refuse_and_end(channel_, text, SyncError(StorageError::sync(text)))};
    }
    // Moves the expectation on to our own commit. If the list was taken at generation 7 and this
    // patch commits 8, the next patch must expect 8, or it would be refused because of this one.
    expected_generation_ = outcome.generation;
    // One result per patch, not per table: a table patched twice appears twice.
    results_.push_back(SyncResult{*active_, outcome.written, outcome.kept_local, outcome.unchanged});
    return reply(msg::PatchAck{outcome.written, outcome.kept_local, outcome.unchanged});
  }

  storage::Database& database_;
  NoiseTransport& channel_;
  std::unordered_map<std::string, std::shared_ptr<TableSyncState>> tables_;
  // Set by advertise(), then advanced by each applied patch.
  std::uint64_t expected_generation_ = 0;
  // Name of the table whose scope is open; empty between scopes.
  std::optional<std::string> active_;
  std::vector<SyncResult> results_;
};

}  // namespace

Result<std::vector<SyncResult>, SyncError> run_responder(storage::Database& database,
                                                         NoiseTransport& channel) {
  return Responder(database, channel).run();
}

Result<std::vector<SyncResult>, StorageError> sync_serve_session(storage::Database& database, Socket socket,
                                                                 const SyncKey& key) {
  // Stays outside the lambda because it already fails with a StorageError, while the steps inside
  // fail with a SyncError that is converted once below.
  VIDU_TRY(ensure_node_id(database));
  auto run = [&]() -> Result<std::vector<SyncResult>, SyncError> {
    // The time-outs are set before the handshake, so that a silent peer cannot block its reads
    // without limit.
    if (auto configured = configure_sync_socket(socket, kSyncSocketTimeout); !configured.ok())
      return Err{SyncError::transport_io(std::move(configured).error())};
    NoiseSession session = VIDU_TRY(noise_handshake_responder(socket, key));
    // The handshake only borrows the socket; from here the channel owns it, and it is closed when
    // the lambda returns.
    NoiseTransport channel(std::move(socket), std::move(session));
    return run_responder(database, channel);
  };
  auto result = run();
  if (!result.ok()) return Err{sync_error_to_engine_error(result.error())};
  return std::move(result).value();
}

}  // namespace viduvurar::replication
