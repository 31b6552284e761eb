/*
 * Runs the pushing side of a session, from connecting to the final counters. sync_push builds the
 * encrypted channel and hands it to run_initiator, which joins the local and the advertised table
 * lists by name and chooses for each name a full walk, a page by page difference or no patch.
 * Patches go out through push_table_patch, whose acknowledgement supplies the numbers that
 * sync_report prints. The first failure ends the run, and the results gathered so far are dropped
 * with it.
 */
#include "replication/initiator.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "replication/diff.hpp"
#include "replication/table_list.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::replication {

namespace {

using storage::StorageError;

// What one side holds under a table name. The defaults describe a table that side lacks, and they
// are what TableSyncBegin carries when only the peer has the name.
struct Side {
  std::uint32_t root = kAbsentRoot;
  PageDigestBytes digest{};
  // Borrowed from the entry in the local table list, which must outlive the map of sides.
  TableSyncState* state = nullptr;  // local side only
  bool present = false;
};

// Sends a refusal to the peer and ends with it as the storage error Sync.
SyncError refuse(SyncTransport& channel, std::string text) {
  // The text is copied into the message because it is needed again for the returned error.
  auto sent = channel.send(msg::Error{text});
  // If the peer cannot be told, the transport's error takes the place of the refusal.
  if (!sent.ok()) return std::move(sent).error();
  return SyncError(StorageError::sync(std::move(text)));
}

}  // namespace

Result<void, std::string> check_table_advertisement(std::span<const TableInfo> tables) {
  // The views point into `tables`, so the names are not copied and the span must stay unchanged
  // during the loop.
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::uint32_t> roots;
  names.reserve(tables.size());
  roots.reserve(tables.size());
  for (const TableInfo& t : tables) {
    if (t.name.empty() || t.name.size() > kMaxTableName)
      return Err{fmt::format("invalid advertised table name length {}", t.name.size())};
    if (is_reserved_table_name(t.name)) return Err{reserved_table_refusal(t.name)};
    if (!names.insert(t.name).second)
      return Err{fmt::format("table '{}' was advertised more than once", storage::display_name(t.name))};
    // kAbsentRoot stands for a table a side does not have, so an advertised table carrying it
    // contradicts itself.
    if (t.root_page == kAbsentRoot)
      return Err{fmt::format("table '{}' advertised an invalid root page", storage::display_name(t.name))};
    // With tables `a` and `b` both at root page 5, the refusal comes at `b` and names page 5.
    if (!roots.insert(t.root_page).second)
      return Err{fmt::format("root page {} was advertised for more than one table", t.root_page)};
  }
  return {};
}

Result<msg::PatchAck, SyncError> push_table_patch(const SyncPatch& patch, SyncTransport& transport) {
  // Encoding comes before sending, so a patch that cannot be built is announced as Error in place
  // of PatchData. The outcome of that send is ignored, and the encoding error is the one returned.
  auto encoded = encode_patch(patch);
  if (!encoded.ok()) {
    (void)transport.send(msg::Error{encoded.error().message()});
    return Err{SyncError(std::move(encoded).error())};
  }
  VIDU_TRY(transport.send(msg::PatchData{std::move(encoded).value()}));
  SyncMessage reply = VIDU_TRY(transport.receive());
  if (msg::PatchAck* ack = reply.get<msg::PatchAck>()) return *ack;
  if (msg::Error* e = reply.get<msg::Error>()) return Err{SyncError::remote(std::move(e->message))};
  return Err{SyncError::unexpected_message("PatchAck", reply.name())};
}

std::string sync_report(std::span<const SyncResult> results) {
  if (results.empty()) return "No tables synced.\n";
  std::string out;
  std::uint64_t total = 0;
  for (const SyncResult& r : results) {
    out += fmt::format("  {}: {} entries\n", storage::display_name(r.name), r.written);
    // Sums `written` alone. Two results with 3 and 4 written entries end in "Synced 2 table(s), 7
    // total entries."; a table with 0 written still has its line and is counted.
    total += r.written;
  }
  out += fmt::format("Synced {} table(s), {} total entries.\n", results.size(), total);
  return out;
}

Result<std::vector<SyncResult>, SyncError> run_initiator(storage::Database& database, SyncTransport& channel,
                                                         std::uint64_t node_id) {
  VIDU_TRY(channel.send(msg::TableListRequest{false}));
  SyncMessage reply = VIDU_TRY(channel.receive());
  if (msg::Error* e = reply.get<msg::Error>()) return Err{SyncError::remote(std::move(e->message))};
  // Points into `reply`, which must therefore live until the names are joined below.
  msg::TableListResponse* advertised = reply.get<msg::TableListResponse>();
  if (advertised == nullptr) return Err{SyncError::unexpected_message("TableListResponse", reply.name())};
  if (auto checked = check_table_advertisement(advertised->tables); !checked.ok())
    return Err{refuse(channel, std::move(checked).error())};

  SyncTableList local = VIDU_TRY(
      send_sync_error(list_sync_tables(database.txn_manager(), database.current_cancel_token()), channel));
  // Checked before the first TableSyncBegin, so a reserved local name stops the run with no table
  // begun.
  if (const SyncTable* reserved = find_reserved_table(local.tables))
    return Err{refuse(channel, reserved_table_refusal(reserved->name))};

  // Both sides by name, in ascending bytewise order.
  std::map<std::string, std::pair<Side, Side>> names;
  // Looking up a new name creates two default sides, so a name held by one side keeps `present`
  // false on the other.
  for (const SyncTable& t : local.tables) {
    Side& s = names[t.name].first;
    s = Side{t.state->root_page(), t.state->root_digest(), t.state.get(), true};
  }
  for (const TableInfo& t : advertised->tables)
    names[t.name].second = Side{t.root_page, t.root_digest, nullptr, true};

  std::vector<SyncResult> results;
  for (const auto& [name, sides] : names) {
    const Side& mine = sides.first;
    const Side& theirs = sides.second;
    // A table skipped here sends no messages and gets no result.
    if (mine.present && theirs.present && mine.digest == theirs.digest && !is_zero_digest(mine.digest))
      continue;
    VIDU_TRY(channel.send(msg::TableSyncBegin{name, mine.root, mine.digest}));
    std::optional<SyncPatch> patch;
    // A table the peer lacks is pushed even if it has no entries, whereas a difference without
    // entries sends no patch. A name only the peer holds takes neither branch: its TableSyncBegin
    // is followed directly by TableSyncEnd.
    if (mine.present && !theirs.present) {
      std::vector<DiffEntry> entries =
          VIDU_TRY(send_sync_error(walk_table_pages(*mine.state, mine.root), channel));
      patch = diff_to_patch(std::move(entries), node_id);
    } else if (mine.present) {
      TableDiff diff = VIDU_TRY(
          send_sync_error(sync_diff_table(*mine.state, theirs.root, theirs.digest, channel), channel));
      if (!diff.entries.empty()) patch = diff_to_patch(std::move(diff.entries), node_id);
    }
    if (patch) {
      const msg::PatchAck ack = VIDU_TRY(push_table_patch(*patch, channel));
      results.push_back(SyncResult{name, ack.written, ack.kept_local, ack.unchanged});
    }
    // Sent with or without a patch, so that each TableSyncBegin is closed before the next name is
    // begun.
    VIDU_TRY(channel.send(msg::TableSyncEnd{name}));
  }
  VIDU_TRY(channel.send(msg::Done{}));
  VIDU_TRY(channel.close());
  return results;
}

Result<std::vector<SyncResult>, StorageError> sync_push(storage::Database& database, std::string_view address,
                                                        const SyncKey& key, std::uint64_t node_id) {
  // Gathers the steps that fail with SyncError, so the conversion to the storage error happens at
  // one place below.
  auto run = [&]() -> Result<std::vector<SyncResult>, SyncError> {
    auto parsed = parse_socket_address(address);
    if (!parsed.ok()) return Err{SyncError::transport_io(std::move(parsed).error())};
    auto connected = connect_with_timeout(*parsed, kSyncSocketTimeout);
    if (!connected.ok()) return Err{SyncError::transport_io(std::move(connected).error())};
    Socket socket = std::move(connected).value();
    if (auto configured = configure_sync_socket(socket, kSyncSocketTimeout); !configured.ok())
      return Err{SyncError::transport_io(std::move(configured).error())};
    // The handshake needs the connected and configured socket, and borrows it. Afterwards socket
    // and session move into the transport, and neither local variable may be used again.
    NoiseSession session = VIDU_TRY(noise_handshake_initiator(socket, key));
    NoiseTransport channel(std::move(socket), std::move(session));
    return run_initiator(database, channel, node_id);
  };
  auto result = run();
  if (!result.ok()) return Err{sync_error_to_engine_error(result.error())};
  return std::move(result).value();
}

}  // namespace viduvurar::replication
