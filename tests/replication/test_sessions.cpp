// The two sessions and the four commands over real loopback connections: a
// whole push between two databases, and each side against a scripted peer
// that speaks the protocol by hand.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/bytes.hpp"
#include "replication/base64.hpp"
#include "replication/commands.hpp"
#include "replication/initiator.hpp"
#include "replication/node_id.hpp"
#include "replication/patch.hpp"
#include "support.hpp"

namespace viduvurar::replication {
namespace {

using storage::Database;
using testing::bytes_of;
using testing::put_rows;
using testing::take;

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Has the same form and length as kKey, so it passes key decoding and the mismatch shows up only
// in the handshake.
const std::string kOtherKey = "HwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The shell's side of the commands: the printed lines, and a refresh that can be made to fail.
class CaptureHost final : public ReplicationHost {
 public:
  // Runs on the command's thread while a test may be waiting, so the line is stored and the
  // waiters are woken under the same lock.
  void print_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  Result<void, std::string> refresh_schema() override {
    // Counted even when the refresh then fails, and changed without the lock. Tests read the count
    // only after the command has returned or its future has been collected, which orders the two
    // accesses.
    ++refreshes;
    if (refresh_error) return Err{*refresh_error};
    return {};
  }
  std::vector<std::string> lines() const {
    // Hands out a copy made under the lock, so a test can index the result while the command may
    // still be printing.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits for a line beginning with `prefix`; returns it.
  std::string wait_for(std::string_view prefix) {
    std::unique_lock lock(mu_);
    std::string found;
    // The predicate scans the whole list from its start, so a line printed before this call is
    // found too. After 20 seconds without a match the result is an empty string, which the caller
    // has to check.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& l : lines_)
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  int refreshes = 0;
  std::optional<std::string> refresh_error;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// ".listen 0 KEY" on a thread; the port it printed.
struct Listening {
  // Order matters: members are destroyed in reverse, and the destructor of a future from
  // std::async waits for its task. `done` therefore finishes before `host`, which the task prints
  // to, goes away. The database passed in must also outlive this object.
  CaptureHost host;
  std::future<bool> done;
  std::uint16_t port = 0;

  Listening(Database& db, std::string key = kKey) {
    // The task keeps `this`, so the object must stay at its address; ScriptedInitiator holds it
    // through a pointer. The key is captured by copy because the parameter is gone once the
    // constructor returns.
    done = std::async(std::launch::async, [this, &db, key] {
      const std::vector<std::string> args{"0", key};
      return listen_command(args, db, host);
    });
    const std::string line = host.wait_for("Listening on ");
    EXPECT_TRUE(line.starts_with("Listening on 0.0.0.0:")) << line;
    const std::size_t colon = line.rfind(':');
    port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  // The listener is bound to every interface, so the loopback address reaches it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Runs the initiator on the calling thread and returns when its session is over, so the responder
// has to be running on another thread.
bool run_sync(Database& db, const std::string& address, CaptureHost& host, const std::string& key = kKey) {
  const std::vector<std::string> args{address, key};
  return sync_command(args, db, host);
}

std::vector<std::string> report(const std::vector<std::string>& lines, std::size_t from) {
  // The clamp turns a start beyond the end into an empty result instead of an iterator past the
  // end, so a short report fails a comparison and not the process.
  return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                                  lines.end());
}

class Sessions : public ::testing::Test {
 protected:
  // Declared before the databases so that it is destroyed after them: the directory must not be
  // removed while their files are open.
  testing_support::TempDir dir;
  std::shared_ptr<Database> a = testing::file_db(dir.path() / "a");
  std::shared_ptr<Database> b = testing::file_db(dir.path() / "b");
};

TEST_F(Sessions, PushesEveryTableAndASecondRunFindsNothingToDo) {
  put_rows(*a, "t1", 0, 5);
  put_rows(*a, "t2", 0, 3000, 60);
  // A table without rows still has to arrive, so it takes part in the count as "t3: 0 entries".
  put_rows(*a, "t3", 0, 0);
  {
    // One listen command serves one connection and then returns, so each of the three runs starts
    // a listener of its own.
    Listening listening(*b);
    CaptureHost host;
    ASSERT_TRUE(run_sync(*a, listening.address(), host));
    ASSERT_TRUE(listening.done.get());
    // Both sides must print this same report: 5 + 3000 + 0 entries make 3005. The initiator prints
    // one line before it, the listener two.
    const std::vector<std::string> expected{"  t1: 5 entries", "  t2: 3000 entries", "  t3: 0 entries",
                                            "Synced 3 table(s), 3005 total entries."};
    EXPECT_EQ(host.lines(), (std::vector<std::string>{"Syncing to " + listening.address() + "...",
                                                      expected[0], expected[1], expected[2], expected[3]}));
    const auto lines = listening.host.lines();
    ASSERT_GE(lines.size(), 2u);
    // The rest of this line is the initiator's port, chosen by the system, so only the beginning
    // can be compared.
    EXPECT_TRUE(lines[1].starts_with("Connection from 127.0.0.1:")) << lines[1];
    EXPECT_EQ(report(lines, 2), expected);
    EXPECT_EQ(host.refreshes, 1);
    EXPECT_EQ(listening.host.refreshes, 1);
  }
  for (const char* t : {"t1", "t2", "t3"})
    EXPECT_EQ(testing::table_rows(*b, t), testing::table_rows(*a, t)) << t;
  // table_rows gives an empty map for a missing table as well, so the loop above cannot prove that
  // t3 was created. Its root can.
  EXPECT_TRUE(take(b->begin_read().table_root("t3")).has_value());
  {
    Listening listening(*b);
    CaptureHost host;
    ASSERT_TRUE(run_sync(*a, listening.address(), host));
    ASSERT_TRUE(listening.done.get());
    // Equal tables are left out of the report altogether, which is why no per-table line with zero
    // entries is expected here.
    EXPECT_EQ(host.lines().back(), "No tables synced.");
    EXPECT_EQ(listening.host.lines().back(), "No tables synced.");
  }
  // One changed row travels as its leaf; rows only the receiver holds stay.
  put_rows(*a, "t2", 1234, 1, 60, 1);
  // Row 50 exists only at the receiver. It makes the two t1 trees differ, so t1 is pushed again
  // with all five of its rows, and the receiver ends with 5 + 1 = 6.
  put_rows(*b, "t1", 50, 1);
  {
    Listening listening(*b);
    CaptureHost host;
    ASSERT_TRUE(run_sync(*a, listening.address(), host));
    ASSERT_TRUE(listening.done.get());
    const auto lines = host.lines();
    // The four lines are "Syncing to", t1, t2 and the summary. The unchanged t3 has none.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("  t1: 5 entries")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("  t2: ")) << lines[2];
    // The count depends on how many rows share the changed leaf, so the test only demands that it
    // is not the full 3000.
    EXPECT_NE(lines[2], "  t2: 3000 entries");
  }
  auto b_t1 = testing::table_rows(*b, "t1");
  EXPECT_EQ(b_t1.size(), 6u);
  EXPECT_EQ(testing::table_rows(*b, "t2"), testing::table_rows(*a, "t2"));
}

TEST_F(Sessions, WrongKeysAndReservedTablesRefuseTheWholeSync) {
  put_rows(*a, "t", 0, 5);
  {
    Listening listening(*b, kOtherKey);
    CaptureHost host;
    EXPECT_FALSE(run_sync(*a, listening.address(), host));
    EXPECT_FALSE(listening.done.get());
    // The two sides see different failures. The listener cannot decrypt what it received and gives
    // up, while the initiator only notices that the connection has gone. Both lines point to the
    // key.
    EXPECT_EQ(host.lines().back(), "Error: sync error: handshake failed: connection lost (wrong sync key?)");
    EXPECT_EQ(listening.host.lines().back(),
              "Error: sync error: handshake failed: decryption failed (wrong sync key?)");
  }
  // Now the keys match and the reserved name is at the listener. The side that finds it reports a
  // database error, and the other side reports the same text as a remote error.
  put_rows(*b, "__idx_t_i", 0, 1);
  {
    Listening listening(*b);
    CaptureHost host;
    EXPECT_FALSE(run_sync(*a, listening.address(), host));
    EXPECT_FALSE(listening.done.get());
    EXPECT_EQ(listening.host.lines().back(),
              "Error: sync error: database error: sync error: all-table sync does not support reserved table "
              "'__idx_t_i'");
    EXPECT_EQ(host.lines().back(),
              "Error: sync error: remote error: all-table sync does not support reserved table '__idx_t_i'");
  }
  // The ordinary table "t" must not have arrived either: the refusal comes before anything is
  // pushed.
  EXPECT_TRUE(testing::table_rows(*b, "t").empty());
  // A reserved table at the initiator is refused after the peer's list.
  Listening listening(*a);
  CaptureHost host;
  // The roles are swapped: b, which holds the reserved table, now initiates. The local and the
  // remote form of the message change sides with it.
  EXPECT_FALSE(run_sync(*b, listening.address(), host));
  EXPECT_FALSE(listening.done.get());
  EXPECT_EQ(host.lines().back(),
            "Error: sync error: database error: sync error: all-table sync does not support reserved table "
            "'__idx_t_i'");
  EXPECT_EQ(listening.host.lines().back(),
            "Error: sync error: remote error: all-table sync does not support reserved table '__idx_t_i'");
}

TEST_F(Sessions, AFailedSchemaRefreshAfterASyncIsAWarning) {
  put_rows(*a, "t", 0, 2);
  Listening listening(*b);
  CaptureHost host;
  // Set on the initiator's host only. Its command returns false although the data has been
  // transferred, while the listener, whose own refresh works, returns true.
  host.refresh_error = "catalog record is damaged";
  EXPECT_FALSE(run_sync(*a, listening.address(), host));
  EXPECT_TRUE(listening.done.get());
  const auto lines = host.lines();
  EXPECT_EQ(lines.back(), "Warning: failed to refresh schema: catalog record is damaged");
  // The summary is printed before the refresh is tried, so the warning follows a complete report.
  EXPECT_EQ(lines[lines.size() - 2], "Synced 1 table(s), 2 total entries.");
}

// ---- the responder against a scripted initiator ----------------------------------

struct ScriptedInitiator {
  // The channel is declared after the listener and so is destroyed first. That closes the
  // connection and ends a responder still waiting for a message, before the listener's future
  // waits for its thread.
  std::unique_ptr<Listening> listening;
  std::unique_ptr<NoiseTransport> channel;

  ScriptedInitiator(Database& db) : listening(std::make_unique<Listening>(db)) {
    Socket socket =
        take(connect_with_timeout(take(parse_socket_address(listening->address())), std::chrono::seconds(5)));
    EXPECT_TRUE(configure_sync_socket(socket, std::chrono::seconds(10)).ok());
    const SyncKey key = take(decode_sync_key(kKey));
    // The handshake needs the socket on its own. Only afterwards do the socket and the session
    // move into the transport, which carries every later message.
    NoiseSession session = take(noise_handshake_initiator(socket, key));
    channel = std::make_unique<NoiseTransport>(std::move(socket), std::move(session));
  }
  // Sends one message and blocks for one reply, so it fits only messages that the responder
  // answers.
  SyncMessage ask(SyncMessage m) {
    EXPECT_TRUE(channel->send(m).ok());
    return take(channel->receive());
  }
  // For messages that get no reply when accepted, such as TableSyncBegin, TableSyncEnd and Done.
  // Using ask for them would wait for an answer that does not come.
  void tell(SyncMessage m) { EXPECT_TRUE(channel->send(m).ok()); }
  // The listener's outcome and its last line.
  std::pair<bool, std::string> end() {
    // Waits for the listen command to return, so the last line is final when it is read. A future
    // gives its value once, so call this once per peer.
    const bool ok = listening->done.get();
    return {ok, listening->host.lines().back()};
  }
};

std::string error_text(const SyncMessage& m) {
  const msg::Error* e = m.get<msg::Error>();
  // A reply of another type becomes a text with its name, such as "not an Error: PatchAck", so a
  // failed comparison shows what arrived.
  return e ? e->message : std::string("not an Error: ") + std::string(m.name());
}

TEST_F(Sessions, ResponderFollowsTheInitiatorAndRefusesMisuse) {
  put_rows(*b, "t", 0, 3);
  ScriptedInitiator peer(*b);
  const SyncMessage list = peer.ask(msg::TableListRequest{false});
  const msg::TableListResponse* tables = list.get<msg::TableListResponse>();
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(tables->tables.size(), 1u);
  EXPECT_EQ(tables->tables[0].name, "t");
  // Pages are asked for by number, so the later requests have to use the root that this responder
  // advertised.
  const std::uint32_t root = tables->tables[0].root_page;

  // From here to the PullRequest no scope is open. Each misuse gets an Error as its reply, but the
  // session goes on, which is why one connection can try them all.
  EXPECT_EQ(error_text(peer.ask(msg::DigestRequest{{root}})), "digest request outside a table sync");
  EXPECT_EQ(error_text(peer.ask(msg::EntriesRequest{{root}})), "entries request outside a table sync");
  EXPECT_EQ(error_text(peer.ask(msg::PatchData{})), "patch outside a table sync");
  EXPECT_EQ(error_text(peer.ask(msg::TableSyncEnd{"t"})), "table sync end does not match the active table");
  EXPECT_EQ(error_text(peer.ask(msg::TableSyncBegin{"__x", 5, {}})),
            "reserved tables cannot be synchronized directly");
  EXPECT_EQ(error_text(peer.ask(msg::TableSyncBegin{"nope", kAbsentRoot, {}})),
            "table was advertised by neither peer");
  EXPECT_EQ(error_text(peer.ask(msg::PullRequest{})), "unexpected message in table sync");

  // The initiator says that it lacks "t", but the responder advertised it, so the scope opens.
  // "nope" above was refused because neither side had it.
  peer.tell(msg::TableSyncBegin{"t", kAbsentRoot, {}});
  EXPECT_EQ(error_text(peer.ask(msg::TableSyncBegin{"t", 1, {}})), "nested table sync scope");
  EXPECT_EQ(error_text(peer.ask(msg::TableSyncEnd{"u"})), "table sync end does not match the active table");
  // A repeated page, an empty list and the absent root share one refusal, because a request must
  // name exactly one real page.
  EXPECT_EQ(error_text(peer.ask(msg::DigestRequest{{root, root}})),
            "digest request must contain exactly one page");
  EXPECT_EQ(error_text(peer.ask(msg::DigestRequest{{}})), "digest request must contain exactly one page");
  EXPECT_EQ(error_text(peer.ask(msg::EntriesRequest{{kAbsentRoot}})),
            "entries request must contain exactly one page");
  // Three rows fit in a root that is itself a leaf, so its entries can be requested without a
  // digest request first.
  const SyncMessage entries = peer.ask(msg::EntriesRequest{{root}});
  ASSERT_TRUE(entries.is<msg::EntriesResponse>()) << entries.name();
  EXPECT_EQ(entries.get<msg::EntriesResponse>()->entries.size(), 3u);
  const SyncMessage digest = peer.ask(msg::DigestRequest{{root}});
  ASSERT_TRUE(digest.is<msg::DigestResponse>());
  EXPECT_EQ(digest.get<msg::DigestResponse>()->digests[0].page_id, root);
  // This page was not revealed by any digest in the scope. It is refused as corruption, and the
  // scope stays open, as the accepted TableSyncEnd below shows.
  EXPECT_EQ(error_text(peer.ask(msg::DigestRequest{{root + 1000}})), "database file is corrupted");
  peer.tell(msg::TableSyncEnd{"t"});

  // A scope for a table only the initiator has: requests about it are refused.
  peer.tell(msg::TableSyncBegin{"fresh", 7, {}});
  // Root 7 says that the initiator has the table, which is enough to open the scope. The responder
  // has no pages of its own to answer from, so only a patch is useful here.
  EXPECT_EQ(error_text(peer.ask(msg::DigestRequest{{7}})), "table 'fresh' was not advertised");
  // Its patch creates it; a second patch in the same session follows the first's commit.
  SyncPatch patch;
  patch.entries.push_back(PatchEntry{bytes_of("k1"), bytes_of("v1"), PatchEntryKind::Put, {}});
  const SyncMessage ack = peer.ask(msg::PatchData{take(encode_patch(patch))});
  ASSERT_TRUE(ack.is<msg::PatchAck>()) << error_text(ack);
  EXPECT_EQ(*ack.get<msg::PatchAck>(), (msg::PatchAck{1, 0, 0}));
  // The first patch moved the database to a new generation. The session has to take its own commit
  // as the new starting point, or this patch would be refused as if another writer had interfered.
  patch.entries[0] = PatchEntry{bytes_of("k2"), bytes_of("v2"), PatchEntryKind::Put, {}};
  ASSERT_TRUE(peer.ask(msg::PatchData{take(encode_patch(patch))}).is<msg::PatchAck>());
  // Done inside a scope ends the exchange without an answer.
  peer.tell(msg::Done{});
  const auto [ok, last] = peer.end();
  EXPECT_FALSE(ok);
  EXPECT_EQ(last, "Error: sync error: unexpected message: expected TableSyncEnd, got Done");
  // Each patch was committed when it was acknowledged, so the failed ending does not undo them.
  EXPECT_EQ(testing::table_rows(*b, "fresh"),
            (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "v2"}}));
}

TEST_F(Sessions, ResponderEndings) {
  struct Case {
    const char* name;
    std::function<void(ScriptedInitiator&)> script;
    bool ok;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"Done at once", [](ScriptedInitiator& p) { p.tell(msg::Done{}); }, true, "No tables synced."},
      {"a CRDT-aware list request",
       [](ScriptedInitiator& p) {
         // The two sides get different wording: the peer receives this short text, while the
         // listener prints its own handshake error.
         EXPECT_EQ(error_text(p.ask(msg::TableListRequest{true})), "peers use different CRDT modes");
       },
       false, "Error: sync error: handshake failed: peer uses a different CRDT mode"},
      {"PullRequest first",
       [](ScriptedInitiator& p) {
         p.tell(msg::PullRequest{});
         EXPECT_FALSE(p.channel->receive().ok()) << "nothing is sent back";
       },
       false, "Error: sync error: unexpected message: expected TableListRequest, got PullRequest"},
      {"an Error from the initiator", [](ScriptedInitiator& p) { p.tell(msg::Error{"stop"}); }, false,
       "Error: sync error: remote error: stop"},
      {"an undecodable patch",
       [](ScriptedInitiator& p) {
         (void)p.ask(msg::TableListRequest{false});
         // "t" does not exist in b. A root other than kAbsentRoot is enough to open the scope, and
         // the number 3 itself is not looked up.
         p.tell(msg::TableSyncBegin{"t", 3, {}});
         EXPECT_EQ(error_text(p.ask(msg::PatchData{bytes_of("junk")})),
                   "patch data truncated: expected at least 18 bytes, got 4");
       },
       false, "Error: sync error: patch error: patch data truncated: expected at least 18 bytes, got 4"},
      {"a CRDT patch",
       [](ScriptedInitiator& p) {
         (void)p.ask(msg::TableListRequest{false});
         p.tell(msg::TableSyncBegin{"t", 3, {}});
         SyncPatch crdt;
         // This patch is well formed and decodes. It is refused because the list request above
         // settled on a session without CRDT.
         crdt.crdt = true;
         EXPECT_EQ(error_text(p.ask(msg::PatchData{take(encode_patch(crdt))})),
                   "patch CRDT mode differs from the negotiated session");
       },
       false, "Error: sync error: handshake failed: patch uses a different CRDT mode"},
      {"the initiator vanishes",
       [](ScriptedInitiator& p) {
         (void)p.ask(msg::TableListRequest{false});
         // Dropping the transport closes the connection while the responder waits for the next
         // message. It prints an I/O error without the "sync error" prefix that the protocol
         // failures carry.
         p.channel.reset();
       },
       false, "Error: I/O error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A script ends its session, so each case needs a new listener. All cases share b, and since
    // none of the patches is accepted, no case leaves rows for the next.
    ScriptedInitiator peer(*b);
    c.script(peer);
    const auto [ok, last] = peer.end();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(last, c.last);
  }
}

TEST_F(Sessions, ACommitAfterTheAdvertisementRefusesTheNextPatch) {
  put_rows(*b, "t", 0, 3);
  ScriptedInitiator peer(*b);
  (void)peer.ask(msg::TableListRequest{false});
  peer.tell(msg::TableSyncBegin{"t", 3, {}});
  SyncPatch patch;
  patch.entries.push_back(PatchEntry{bytes_of("first"), bytes_of("1"), PatchEntryKind::Put, {}});
  ASSERT_TRUE(peer.ask(msg::PatchData{take(encode_patch(patch))}).is<msg::PatchAck>());
  // Moves b to a generation that the session did not cause, which is what makes the next patch
  // stale, even though this commit touches a different table.
  put_rows(*b, "other", 0, 1);  // another writer commits
  patch.entries[0].key = bytes_of("second");
  EXPECT_EQ(error_text(peer.ask(msg::PatchData{take(encode_patch(patch))})),
            "sync target changed after its table list was advertised");
  // Unlike the misuse refusals, this one also ends the session: the listener returns without a
  // Done from the peer.
  const auto [ok, last] = peer.end();
  EXPECT_FALSE(ok);
  EXPECT_EQ(last,
            "Error: sync error: database error: sync error: sync target changed after its table list was "
            "advertised");
  const auto rows = testing::table_rows(*b, "t");
  EXPECT_TRUE(rows.contains("first"));
  // The stale patch left nothing behind, while the one acknowledged before the foreign commit
  // stays.
  EXPECT_FALSE(rows.contains("second"));
}

// ---- the initiator against a scripted responder ---------------------------------

struct ScriptedResponder {
  // Bound before the sync thread starts, so the connection attempt finds a listening port even if
  // accept_one has not been called yet.
  Listener listener = take(Listener::bind_any(0));
  CaptureHost host;
  std::future<bool> done;
  // Declared last so that it is destroyed first. Closing the connection lets a sync that still
  // waits for a reply end, and only then does the destructor of `done` wait for it, with `host`
  // still alive.
  std::unique_ptr<NoiseTransport> channel;

  ScriptedResponder(Database& db) {
    const std::string local = take(listener.local_address());
    const std::string address = "127.0.0.1:" + local.substr(local.rfind(':') + 1);
    // Has to run on its own thread: the sync blocks in connecting and in the handshake until the
    // lines below answer it.
    done = std::async(std::launch::async, [this, &db, address] { return run_sync(db, address, host); });
    Socket socket = take(listener.accept_one());
    EXPECT_TRUE(configure_sync_socket(socket, std::chrono::seconds(10)).ok());
    NoiseSession session = take(noise_handshake_responder(socket, take(decode_sync_key(kKey))));
    channel = std::make_unique<NoiseTransport>(std::move(socket), std::move(session));
    // The list request is consumed here, so each test begins by sending its TableListResponse.
    EXPECT_TRUE(take(channel->receive()).is<msg::TableListRequest>());
  }
  SyncMessage next() { return take(channel->receive()); }
  std::pair<bool, std::string> end() {
    const bool ok = done.get();
    return {ok, host.lines().back()};
  }
};

TEST_F(Sessions, InitiatorRefusesBadAdvertisements) {
  const PageDigestBytes z{};
  const std::vector<std::pair<std::vector<TableInfo>, std::string>> cases = {
      {{TableInfo{"t", 3, z}, TableInfo{"t", 4, z}}, "table 't' was advertised more than once"},
      {{TableInfo{std::string(2049, 'n'), 3, z}}, "invalid advertised table name length 2049"},
      {{TableInfo{"__i", 3, z}}, "all-table sync does not support reserved table '__i'"},
      {{TableInfo{"t", kAbsentRoot, z}}, "table 't' advertised an invalid root page"},
      {{TableInfo{"t", 3, z}, TableInfo{"u", 3, z}}, "root page 3 was advertised for more than one table"},
  };
  put_rows(*a, "t", 0, 1);
  for (const auto& [tables, text] : cases) {
    SCOPED_TRACE(text);
    // The same text is checked in three places: returned by the check itself, sent to the peer as
    // an Error, and wrapped in the line that the initiator prints.
    EXPECT_EQ(check_table_advertisement(tables).error(), text);
    if (tables[0].name.size() > 2048) continue;  // not encodable: the peer could not send it
    ScriptedResponder peer(*a);
    ASSERT_TRUE(peer.channel->send(msg::TableListResponse{tables}).ok());
    EXPECT_EQ(error_text(peer.next()), text);
    const auto [ok, last] = peer.end();
    EXPECT_FALSE(ok);
    EXPECT_EQ(last, "Error: sync error: database error: sync error: " + text);
  }
  EXPECT_TRUE(
      check_table_advertisement(std::vector<TableInfo>{TableInfo{"_", 1, z}, TableInfo{"a", 2, z}}).ok());
}

TEST_F(Sessions, InitiatorPushesInNameOrderAndWaitsForEachAck) {
  // "b" is created before "a", so the order seen below comes from sorting by name and not from the
  // order of creation.
  put_rows(*a, "b", 0, 2);
  put_rows(*a, "a", 0, 0);
  // Creates the node id before the session starts, so that the value in the patch header is known.
  const std::uint64_t node = take(ensure_node_id(*a));
  ScriptedResponder peer(*a);
  const PageDigestBytes z{};
  // "c" is known only to the peer. Its root page 9 is not requested, because the initiator has no
  // tree to compare it with.
  ASSERT_TRUE(peer.channel->send(msg::TableListResponse{{TableInfo{"c", 9, z}}}).ok());
  // "a" exists only here and is empty: pushed as a patch of no entries.
  const SyncMessage begin_a = peer.next();
  ASSERT_TRUE(begin_a.is<msg::TableSyncBegin>());
  EXPECT_EQ(begin_a.get<msg::TableSyncBegin>()->name, "a");
  const SyncMessage patch_a = peer.next();
  ASSERT_TRUE(patch_a.is<msg::PatchData>());
  const std::vector<std::uint8_t>& bytes = patch_a.get<msg::PatchData>()->bytes;
  EXPECT_EQ(testing::hex(ByteView(bytes).first(6)), "434e59530200");
  // The sender's node id follows the first six bytes as eight big-endian bytes, at offsets 6 to
  // 13.
  EXPECT_EQ(load_be<std::uint64_t>(bytes.data() + 6), node);
  EXPECT_TRUE(take(decode_patch(bytes)).entries.empty());
  // The initiator ends the scope only after this acknowledgement; without it the next receive
  // would wait.
  ASSERT_TRUE(peer.channel->send(msg::PatchAck{0, 0, 0}).ok());
  EXPECT_TRUE(peer.next().is<msg::TableSyncEnd>());
  // "b" next, then "c", which only the peer has: a scope with no content.
  EXPECT_EQ(peer.next().get<msg::TableSyncBegin>()->name, "b");
  const SyncMessage patch_b = peer.next();
  ASSERT_TRUE(patch_b.is<msg::PatchData>());
  EXPECT_EQ(take(decode_patch(patch_b.get<msg::PatchData>()->bytes)).entries.size(), 2u);
  ASSERT_TRUE(peer.channel->send(msg::PatchAck{2, 0, 0}).ok());
  EXPECT_TRUE(peer.next().is<msg::TableSyncEnd>());
  const SyncMessage begin_c = peer.next();
  ASSERT_TRUE(begin_c.is<msg::TableSyncBegin>());
  // The absent root with a zero digest tells the peer that the initiator does not have this table.
  EXPECT_EQ(*begin_c.get<msg::TableSyncBegin>(), (msg::TableSyncBegin{"c", kAbsentRoot, z}));
  EXPECT_EQ(*peer.next().get<msg::TableSyncEnd>(), msg::TableSyncEnd{"c"});
  EXPECT_TRUE(peer.next().is<msg::Done>());
  const auto [ok, last] = peer.end();
  EXPECT_TRUE(ok);
  // Only the tables that were pushed count: "a" with 0 entries and "b" with 2. The empty scope for
  // "c" adds nothing.
  EXPECT_EQ(last, "Synced 2 table(s), 2 total entries.");
}

TEST_F(Sessions, InitiatorEndsOnAWrongReply) {
  put_rows(*a, "t", 0, 1);
  ScriptedResponder peer(*a);
  // An empty list means that "t" is new to the peer, so the patch follows TableSyncBegin at once,
  // without any digest requests.
  ASSERT_TRUE(peer.channel->send(msg::TableListResponse{}).ok());
  EXPECT_TRUE(peer.next().is<msg::TableSyncBegin>());
  EXPECT_TRUE(peer.next().is<msg::PatchData>());
  ASSERT_TRUE(peer.channel->send(msg::Done{}).ok());
  const auto [ok, last] = peer.end();
  EXPECT_FALSE(ok);
  EXPECT_EQ(last, "Error: sync error: unexpected message: expected PatchAck, got Done");
}

// ---- the commands ------------------------------------------------------------------

TEST_F(Sessions, CommandArgumentsAndTheirLines) {
  struct Case {
    std::vector<std::string> args;
    bool listen;
    std::vector<std::string> lines;
  };
  std::string bang = kKey;
  // The report names the character code and its position: '!' is 33, at offset 10.
  bang[10] = '!';
  const std::vector<Case> cases = {
      {{"127.0.0.1:4248"}, false, {"Usage: .sync HOST:PORT KEY"}},
      {{}, false, {"Usage: .sync HOST:PORT KEY"}},
      {{"127.0.0.1:4248", "AAAA"}, false, {"Error: invalid sync key: expected 32 bytes, got 3"}},
      {{"127.0.0.1:4248", bang}, false, {"Error: invalid sync key: Invalid symbol 33, offset 10."}},
      {{"localhost:4248", kKey},
       false,
       {"Syncing to localhost:4248...", "Error: I/O error: invalid socket address syntax"}},
      {{}, true, {"Usage: .listen [PORT] KEY"}},
      {{"70000", kKey}, true, {"Error: invalid port '70000'"}},
      {{"-1", kKey}, true, {"Error: invalid port '-1'"}},
      {{"4a", kKey}, true, {"Error: invalid port '4a'"}},
      {{"", kKey}, true, {"Error: invalid port ''"}},
      {{"0", "AAAA"}, true, {"Error: invalid sync key: expected 32 bytes, got 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    CaptureHost host;
    // Each case must fail before the command waits for a peer, or the listen cases would block.
    // The key is checked before "Syncing to" is printed, the address after it, so only the
    // localhost case has two lines.
    const bool ok = c.listen ? listen_command(c.args, *a, host) : sync_command(c.args, *a, host);
    EXPECT_FALSE(ok);
    EXPECT_EQ(host.lines(), c.lines);
  }
  EXPECT_EQ(parse_listen_port("+4248"), std::optional<std::uint16_t>(4248));
  EXPECT_EQ(parse_listen_port("65535"), std::optional<std::uint16_t>(65535));
  // Zero is a valid argument and asks the system for a free port. The range ends at 65535, so
  // 65536 is refused.
  EXPECT_EQ(parse_listen_port("0"), std::optional<std::uint16_t>(0));
  EXPECT_FALSE(parse_listen_port("+").has_value());
  EXPECT_FALSE(parse_listen_port("65536").has_value());

  // A port another socket holds.
  Listener holder = take(Listener::bind_any(0));
  const std::string local = take(holder.local_address());
  const std::string port = local.substr(local.rfind(':') + 1);
  CaptureHost host;
  EXPECT_FALSE(listen_command(std::vector<std::string>{port, kKey}, *a, host));
  ASSERT_EQ(host.lines().size(), 1u);
  EXPECT_EQ(host.lines()[0], "Error binding port " + port + ": Address already in use (os error 98)");
  // Nobody listening: the connection is refused.
  holder.close();
  CaptureHost refused;
  EXPECT_FALSE(run_sync(*a, "127.0.0.1:" + port, refused));
  EXPECT_EQ(refused.lines().back(), "Error: I/O error: Connection refused (os error 111)");
}

TEST_F(Sessions, KeygenAndNodeId) {
  CaptureHost host;
  keygen_command(host);
  keygen_command(host);
  const auto keys = host.lines();
  ASSERT_EQ(keys.size(), 2u);
  for (const std::string& k : keys) {
    // 32 bytes make eleven base64 groups of four characters, 44 in all. The last group holds only
    // two bytes, hence exactly one '='.
    EXPECT_EQ(k.size(), 44u);
    EXPECT_TRUE(k.ends_with("=") && !k.ends_with("=="));
    EXPECT_TRUE(decode_sync_key(k).ok());
  }
  EXPECT_NE(keys[0], keys[1]);

  CaptureHost ids;
  const std::uint64_t before = a->txn_manager().generation();
  EXPECT_TRUE(nodeid_command(*a, ids));
  const std::uint64_t after = a->txn_manager().generation();
  // The first call stores a new id in one commit. The second only reads it, so the generation
  // stays the same.
  EXPECT_EQ(after, before + 1);
  EXPECT_TRUE(nodeid_command(*a, ids));
  EXPECT_EQ(a->txn_manager().generation(), after);
  ASSERT_EQ(ids.lines().size(), 2u);
  EXPECT_EQ(ids.lines()[0], ids.lines()[1]);
  EXPECT_EQ(ids.lines()[0].size(), 16u);
  EXPECT_EQ(ids.lines()[0].find_first_not_of("0123456789abcdef"), std::string::npos);
}

// An empty handler is needed: ignoring the signal would not interrupt a blocked call, and the
// default action of SIGUSR1 would end the process.
void ignore_signal(int) {}

TEST_F(Sessions, AnInterruptedWaitForAConnectionEndsTheListen) {
  // A handler without SA_RESTART, as an interpreter installs for SIGINT.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  // The flags were zeroed with the struct, so SA_RESTART is off and a blocked accept returns with
  // EINTR instead of resuming.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  CaptureHost host;
  std::promise<pthread_t> thread;
  auto done = std::async(std::launch::async, [&] {
    // pthread_kill needs the thread's own handle, which a std::async future does not offer, so the
    // task passes it out before it starts listening.
    thread.set_value(pthread_self());
    return listen_command(std::vector<std::string>{"0", kKey}, *a, host);
  });
  const pthread_t listener = thread.get_future().get();
  (void)host.wait_for("Listening on ");
  const auto started = std::chrono::steady_clock::now();
  // The listening line is printed before the wait for a connection begins, so a single signal
  // could arrive too early and have no effect. It is repeated every 20 ms until the command
  // returns, for at most about 10 seconds.
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    pthread_kill(listener, SIGUSR1);
  }
  EXPECT_FALSE(done.get());
  EXPECT_EQ(host.lines().back(), "Error accepting connection: Interrupted system call (os error 4)");
  // Signal handlers belong to the whole process, so the earlier one is put back for the tests that
  // follow.
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace viduvurar::replication
