// The digest-tree difference against a peer that answers from its own copy
// of the table (through the channel interface), and the patch it becomes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "replication/diff.hpp"
#include "replication/table_list.hpp"
#include "support.hpp"

namespace viduvurar::replication {
namespace {

using storage::StorageError;
using testing::bytes_of;
using testing::put_rows;
using testing::take;
using testing_support::TestDb;
using K = StorageError::Kind;

using testing::table_state;

// The peer's side of the difference: answers each DigestRequest from its
// own table state, unless `script` answers instead.
class PeerOfTable final : public SyncTransport {
 public:
  explicit PeerOfTable(std::shared_ptr<TableSyncState> remote) : remote_(std::move(remote)) {}

  // The answer is worked out here and parked in reply_, so one send must be followed by one
  // receive. A second send before the receive would overwrite the waiting answer.
  Result<void, SyncError> send(const SyncMessage& message) override {
    const msg::DigestRequest* request = message.get<msg::DigestRequest>();
    EXPECT_NE(request, nullptr) << "the difference sends only digest requests, got " << message.name();
    if (request == nullptr) return {};
    // Counted before the script gets its turn, so scripted answers count as requests too.
    ++requests;
    if (script) {
      if (std::optional<SyncMessage> scripted = script(*request)) {
        reply_ = std::move(*scripted);
        return {};
      }
    }
    // Only the first page of the request is answered, and at() throws if the list is empty.
    auto digest = remote_->page_digest(request->pages.at(0));
    if (digest.ok()) {
      reply_ = SyncMessage(msg::DigestResponse{{std::move(digest).value()}});
    } else {
      // A digest that cannot be computed goes back as an Error message, so the caller sees it as
      // the peer's reply and not as a failed send.
      reply_ = SyncMessage(msg::Error{digest.error().message()});
    }
    return {};
  }
  Result<SyncMessage, SyncError> receive() override {
    // With no answer waiting, this fails at once as a closed channel, where a real socket would
    // block.
    if (!reply_) return Err{SyncError::transport_closed()};
    SyncMessage m = std::move(*reply_);
    // Moving the message out leaves the optional engaged. Without the reset, a second receive
    // would hand out a moved-from message.
    reply_.reset();
    return m;
  }
  Result<void, SyncError> close() override { return {}; }

  int requests = 0;
  std::function<std::optional<SyncMessage>(const msg::DigestRequest&)> script;

 private:
  std::shared_ptr<TableSyncState> remote_;
  std::optional<SyncMessage> reply_;
};

// Turns byte keys into strings so they can be compared with row_key. std::string orders chars as
// unsigned bytes, so is_sorted on the result checks plain byte order.
std::vector<std::string> keys_of(const std::vector<DiffEntry>& entries) {
  std::vector<std::string> keys;
  for (const DiffEntry& e : entries) keys.emplace_back(e.key.begin(), e.key.end());
  return keys;
}

struct Pair {
  TestDb local;
  TestDb remote;
  explicit Pair(storage::SyncMode mode = storage::SyncMode::Full)
      : local(TestDb::memory(mode)), remote(TestDb::memory(mode)) {}
  // Both table states are taken anew on each call, so rows put between two calls are seen. The
  // peer is replaced as well, which starts its request count at zero; it stays in the member so a
  // test can read the count afterwards.
  Result<TableDiff, StorageError> diff(
      PeerOfTable** peer_out = nullptr,
      std::function<std::optional<SyncMessage>(const msg::DigestRequest&)> script = {}) {
    auto mine = table_state(local.m(), "t");
    auto theirs = table_state(remote.m(), "t");
    peer = std::make_unique<PeerOfTable>(theirs);
    peer->script = std::move(script);
    if (peer_out != nullptr) *peer_out = peer.get();
    // The remote root page and digest are passed in directly, so the peer's counter holds only the
    // requests the difference itself makes.
    return sync_diff_table(*mine, theirs->root_page(), theirs->root_digest(), *peer);
  }
  std::unique_ptr<PeerOfTable> peer;
};

TEST(SyncDiffTable, EqualDigestsCutWholeSubtrees) {
  Pair p;
  put_rows(p.local.m(), "t", 0, 3000, 60);
  put_rows(p.remote.m(), "t", 0, 3000, 60);
  // Equal roots: nothing is asked.
  TableDiff same = take(p.diff());
  EXPECT_TRUE(same.entries.empty());
  EXPECT_EQ(same.pages_compared, 0u);
  EXPECT_EQ(p.peer->requests, 0);

  // One changed row: the root and its children are compared, one leaf travels whole.
  put_rows(p.local.m(), "t", 1000, 1, 60, /*round=*/1);
  // Taken after the row was changed, so that the root page and its children are those the next
  // difference will see.
  auto mine = table_state(p.local.m(), "t");
  const PageDigest root = take(mine->page_digest(mine->root_page()));
  // The counts below need a root with children, and they expect those children to be leaves. With
  // 20 children, 21 pages are compared, 19 match and 21 requests are sent: one for the root and
  // one per child.
  ASSERT_EQ(root.page_type, 1);
  const TableDiff one = take(p.diff());
  EXPECT_EQ(one.pages_compared, 1 + root.children.size());
  EXPECT_EQ(one.pages_matched, root.children.size() - 1);
  EXPECT_EQ(p.peer->requests, static_cast<int>(1 + root.children.size()));
  const std::vector<std::string> keys = keys_of(one.entries);
  EXPECT_NE(std::find(keys.begin(), keys.end(), testing::row_key(1000)), keys.end());
  // The changed row's neighbours in its leaf come along, so more than one key is expected, but far
  // fewer than the 3000 rows of the table.
  EXPECT_LT(keys.size(), 200u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const DiffEntry& e : one.entries)
    if (e.key == bytes_of(testing::row_key(1000))) {
      // The remote still holds the round 0 value, so this shows that entries carry the local
      // side's data.
      EXPECT_EQ(e.value, bytes_of(testing::row_value(1000, 60, 1)));
    }
}

TEST(SyncDiffTable, ZeroDigestsCompareEverything) {
  // With this mode, equal digests must not count as a match. Both sides hold the same 1000 rows,
  // yet all of them are reported and no page is matched.
  Pair p(storage::SyncMode::Off);
  put_rows(p.local.m(), "t", 0, 1000, 60);
  put_rows(p.remote.m(), "t", 0, 1000, 60);
  const TableDiff all = take(p.diff());
  EXPECT_EQ(all.entries.size(), 1000u);
  EXPECT_EQ(all.pages_matched, 0u);
  EXPECT_GT(all.pages_compared, 1u);
}

TEST(SyncDiffTable, ShapesThatPartTakeTheWholeLocalSubtree) {
  {
    Pair p;  // remote root a leaf, local root a branch
    put_rows(p.local.m(), "t", 0, 1000, 60);
    put_rows(p.remote.m(), "t", 0, 3, 60);
    const TableDiff d = take(p.diff());
    // One request fetches the remote root. Once its shape is seen to differ, the local subtree is
    // walked without asking the peer again, and the three rows both sides share are reported too.
    EXPECT_EQ(p.peer->requests, 1);
    EXPECT_EQ(d.entries.size(), 1000u);
  }
  {
    Pair p;  // two branches of different widths
    put_rows(p.local.m(), "t", 0, 1600, 60);
    put_rows(p.remote.m(), "t", 0, 1000, 60);
    auto mine = table_state(p.local.m(), "t");
    auto theirs = table_state(p.remote.m(), "t");
    const auto a = take(mine->page_digest(mine->root_page())).children.size();
    const auto b = take(theirs->page_digest(theirs->root_page())).children.size();
    // Guards the premise: if both roots had the same number of children, the case would test an
    // ordinary descent instead.
    ASSERT_NE(a, b);
    const TableDiff d = take(p.diff());
    EXPECT_EQ(p.peer->requests, 1);
    // The 1000 rows the remote already has are included, since nothing below the roots is
    // compared.
    EXPECT_EQ(d.entries.size(), 1600u);
  }
}

TEST(SyncDiffTable, PeerFaultsAreIoErrors) {
  struct Case {
    const char* name;
    std::function<std::optional<SyncMessage>(const msg::DigestRequest&)> script;
    std::string text;
    storage::IoError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"an Error reply", [](const msg::DigestRequest&) { return SyncMessage(msg::Error{"peer says no"}); },
       "I/O error: peer says no", storage::IoError::Kind::Other},
      {"another message", [](const msg::DigestRequest&) { return SyncMessage(msg::Done{}); },
       "I/O error: expected DigestResponse, got Done", storage::IoError::Kind::InvalidData},
      {"another page",
       [](const msg::DigestRequest& r) {
         // Well formed, but for the page after the one asked for.
         return SyncMessage(msg::DigestResponse{{PageDigest{r.pages[0] + 1, 2, {}, {}}}});
       },
       "I/O error: digest response must contain exactly the requested page",
       storage::IoError::Kind::InvalidData},
      {"two digests",
       [](const msg::DigestRequest& r) {
         return SyncMessage(
             msg::DigestResponse{{PageDigest{r.pages[0], 2, {}, {}}, PageDigest{r.pages[0], 2, {}, {}}}});
       },
       "I/O error: digest response must contain exactly the requested page",
       storage::IoError::Kind::InvalidData},
      {"a bad shape",
       [](const msg::DigestRequest& r) {
         // The page number is right, but a page of type 2 is given a child, page 7. This is
         // reported as corruption and not as an I/O error.
         return SyncMessage(msg::DigestResponse{{PageDigest{r.pages[0], 2, {}, {7}}}});
       },
       "database file is corrupted", storage::IoError::Kind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // Ten rows against eleven make the roots differ. With equal roots no request would be sent and
    // the script would never run.
    put_rows(p.local.m(), "t", 0, 10);
    put_rows(p.remote.m(), "t", 0, 11);
    auto r = p.diff(nullptr, c.script);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    // The kind is compared only when the error holds an IoError; for other errors the text alone
    // decides.
    if (const storage::IoError* io = r.error().io_error()) {
      EXPECT_EQ(io->kind(), c.kind);
    }
  }
  // A channel failure keeps the channel's wording inside the I/O error.
  Pair p;
  put_rows(p.local.m(), "t", 0, 10);
  put_rows(p.remote.m(), "t", 0, 11);
  auto mine = table_state(p.local.m(), "t");
  class Broken final : public SyncTransport {
   public:
    Result<void, SyncError> send(const SyncMessage&) override { return Err{SyncError::transport_closed()}; }
    Result<SyncMessage, SyncError> receive() override { return Err{SyncError::transport_closed()}; }
    Result<void, SyncError> close() override { return {}; }
  } broken;
  // The page number and digest are made up, as no remote table is needed: the channel fails before
  // any answer could be used.
  auto r = sync_diff_table(*mine, 3, PageDigestBytes{}, broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: transport closed");
}

TEST(SyncDiffTable, TheDiffIsSizedAsItGrows) {
  std::vector<DiffEntry> acc;
  std::uint64_t running = 0;
  ASSERT_TRUE(
      append_leaf_entries(acc, {DiffEntry{bytes_of("a"), std::vector<std::uint8_t>(10), 0}}, running).ok());
  // An entry costs 27 bytes plus its key and value, here 27 + 1 + 10 = 38.
  EXPECT_EQ(running, 27u + 1 + 10);
  // The next entry costs 27 + 1 + 3 = 31 bytes, so starting 30 below the limit ends exactly one
  // byte above it.
  running = kDiffLimit - 30;
  auto over = append_leaf_entries(acc, {DiffEntry{bytes_of("b"), std::vector<std::uint8_t>(3), 0}}, running);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            fmt::format("sync error: diff is {} bytes, sync payload limit is 67108841", kDiffLimit + 1));
  // The refused entry was not appended; only "a" from the first call is there.
  EXPECT_EQ(acc.size(), 1u);
  // In order: type 2 with a value, the unknown type 3, a key one byte too long for two different
  // types, and a value one byte over its limit.
  const std::vector<std::pair<DiffEntry, std::string>> refused = {
      {DiffEntry{bytes_of("k"), bytes_of("v"), 2}, "database file is corrupted"},
      {DiffEntry{bytes_of("k"), {}, 3}, "database file is corrupted"},
      {DiffEntry{std::vector<std::uint8_t>(2049), {}, 2}, "key too large: 2049 bytes (max 2048)"},
      {DiffEntry{std::vector<std::uint8_t>(2049), {}, 0}, "key too large: 2049 bytes (max 2048)"},
      {DiffEntry{bytes_of("k"), std::vector<std::uint8_t>(kSyncValueLimit + 1), 1},
       "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is required"},
  };
  for (const auto& [entry, text] : refused) {
    // A fresh size and list for each row, so the refusal comes from the entry itself and not from
    // a running total.
    std::uint64_t size = 0;
    std::vector<DiffEntry> none;
    auto r = append_leaf_entries(none, {entry}, size);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(WalkTablePages, EveryEntryInKeyOrderAndThePatchItMakes) {
  TestDb db = TestDb::memory();
  put_rows(db.m(), "t", 0, 2500, 60);
  auto t = table_state(db.m(), "t");
  const std::vector<DiffEntry> entries = take(walk_table_pages(*t, t->root_page()));
  ASSERT_EQ(entries.size(), 2500u);
  const std::vector<std::string> keys = keys_of(entries);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Types 0 and 1 both become Put, and type 2 becomes a Tombstone with an empty value, in the
  // order given.
  std::vector<DiffEntry> mixed = {DiffEntry{bytes_of("a"), bytes_of("1"), 0}, DiffEntry{bytes_of("b"), {}, 2},
                                  DiffEntry{bytes_of("c"), bytes_of("big"), 1}};
  const SyncPatch patch = diff_to_patch(mixed, 77);
  EXPECT_FALSE(patch.crdt);
  EXPECT_EQ(patch.origin_node_id, 77u);
  ASSERT_EQ(patch.entries.size(), 3u);
  EXPECT_EQ(patch.entries[0].kind, PatchEntryKind::Put);
  EXPECT_EQ(patch.entries[1].kind, PatchEntryKind::Tombstone);
  EXPECT_TRUE(patch.entries[1].value.empty());
  EXPECT_EQ(patch.entries[2].kind, PatchEntryKind::Put);
  EXPECT_EQ(patch.entries[2].value, bytes_of("big"));
  EXPECT_TRUE(validate_patch(patch).ok());
}

}  // namespace
}  // namespace viduvurar::replication
