// A side's view of its tables: the table list of one snapshot, page digests
// and leaf entries revealed from the root down, digest shapes, the node id,
// and applying a patch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/bytes.hpp"
#include "replication/apply.hpp"
#include "replication/node_id.hpp"
#include "replication/table_list.hpp"
#include "replication/table_state.hpp"
#include "storage/io/page_io.hpp"
#include "support.hpp"

namespace viduvurar::replication {
namespace {

using storage::StorageError;
using testing::bytes_of;
using testing::put_rows;
using testing::take;
using testing_support::TestDb;
using K = StorageError::Kind;

std::vector<std::string> names_of(const SyncTableList& list) {
  std::vector<std::string> names;
  for (const SyncTable& t : list.tables) names.push_back(t.name);
  // Sorted so that the comparisons do not depend on the order in which the list gives its tables.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the digest field straight from the stored page, which gives the tests a value to compare
// that does not come from the replication code. The read transaction stays open while the page is
// in use.
PageDigestBytes stored_digest(storage::TxnManager& m, std::uint32_t page) {
  storage::ReadTxn r = m.begin_read();
  const storage::PageBuf* p = take(r.page(page));
  PageDigestBytes d;
  const auto field = storage::Page::merkle_hash(p->span());
  std::copy(field.begin(), field.end(), d.begin());
  return d;
}

TEST(SyncTableList, ListsEveryNamedTableWithItsCurrentRootAndDigest) {
  TestDb db = TestDb::memory();
  const SyncTableList empty = take(list_sync_tables(db.m()));
  EXPECT_TRUE(empty.tables.empty());
  EXPECT_EQ(empty.generation, db.m().generation());

  // More tables than a commit slot lists, some changed in later commits.
  for (char c = 'a'; c <= 'i'; ++c) put_rows(db.m(), std::string(1, c), 0, 20 + c);
  // Rewriting "b" and "h" in later commits moves their trees on, so a list that used an older root
  // or digest would differ from the snapshot checked below.
  put_rows(db.m(), "b", 100, 300);
  put_rows(db.m(), "h", 500, 5);
  put_rows(db.m(), "__idx", 0, 1);
  put_rows(db.m(), "_", 0, 1);
  {
    storage::WriteTxn w = take(db.m().begin_write());
    // A dropped table must disappear although earlier commits still knew it.
    ASSERT_TRUE(w.drop_table("c").ok());
    ASSERT_TRUE(w.commit().ok());
  }
  const SyncTableList list = take(list_sync_tables(db.m()));
  EXPECT_EQ(list.generation, db.m().generation());
  // Reserved names are listed as well; refusing them is left to the callers, through
  // find_reserved_table. Nine letters without "c", plus two names with underscores, make ten.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"_", "__idx", "a", "b", "d", "e", "f", "g", "h", "i"}));
  storage::ReadTxn r = db.m().begin_read();
  for (const SyncTable& t : list.tables) {
    SCOPED_TRACE(t.name);
    const auto root = take(r.table_root(t.name));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(t.state->root_page(), root->first);
    EXPECT_TRUE(t.state->digests_kept());
    EXPECT_EQ(t.state->root_digest(), stored_digest(db.m(), root->first));
    EXPECT_FALSE(is_zero_digest(t.state->root_digest()));
  }
  const SyncTable* reserved = find_reserved_table(list.tables);
  ASSERT_NE(reserved, nullptr);
  // Only names that begin with two underscores are reserved, so "_" is passed over.
  EXPECT_EQ(reserved->name, "__idx");
  // The byte 0xff is not valid UTF-8, so the message carries the replacement character U+FFFD in
  // its place, whose encoding is EF BF BD.
  EXPECT_EQ(reserved_table_refusal("__\xff"),
            "all-table sync does not support reserved table '__\xEF\xBF\xBD'");

  // Without kept digests every digest is zero.
  TestDb plain = TestDb::memory(storage::SyncMode::Off);
  put_rows(plain.m(), "t", 0, 10);
  const SyncTableList zero = take(list_sync_tables(plain.m()));
  ASSERT_EQ(zero.tables.size(), 1u);
  EXPECT_TRUE(is_zero_digest(zero.tables[0].state->root_digest()));

  auto token = std::make_shared<CancelToken>();
  // Cancelled before the call, so the listing has to notice the token itself and return
  // Interrupted rather than a partial list.
  token->cancel();
  auto cancelled = list_sync_tables(db.m(), token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(K::Interrupted));
}

TEST(TableSyncState, PagesAreRevealedFromTheRootDown) {
  TestDb db = TestDb::memory();
  // 2000 rows of this size do not fit on one page, so the root becomes a branch with several
  // leaves. The test depends on that and checks it below.
  put_rows(db.m(), "t", 0, 2000, 60);
  const std::uint32_t root = testing::table_state(db.m(), "t")->root_page();

  // A first view walks the whole tree; a second, fresh one is refused pages it was not shown.
  auto walker = testing::table_state(db.m(), "t");
  const PageDigest top = take(walker->page_digest(root));
  // Page type 1 is a branch and 2 a leaf; the digest shapes test uses 3 as an unknown type.
  ASSERT_EQ(top.page_type, 1) << "the table should need a branch";
  ASSERT_GE(top.children.size(), 2u);
  EXPECT_EQ(top.digest, stored_digest(db.m(), root));
  EXPECT_TRUE(validate_digest(top, root).ok());
  const std::uint32_t leaf = top.children[1];

  auto fresh = testing::table_state(db.m(), "t");
  // What has been revealed belongs to one view. That the walker has already seen this page as a
  // child of the root does not help the fresh view.
  EXPECT_TRUE(fresh->page_digest(leaf).error().is(K::DatabaseCorrupted));
  EXPECT_TRUE(fresh->leaf_entries(leaf).error().is(K::DatabaseCorrupted));
  // The root may be asked for from the start, so this failure is about its type: a branch holds no
  // entries.
  EXPECT_TRUE(fresh->leaf_entries(root).error().is(K::InvalidPageType));
  (void)take(fresh->page_digest(root));
  EXPECT_TRUE(fresh->leaf_entries(leaf).error().is(K::DatabaseCorrupted))
      << "revealed as a page, not yet as a leaf";
  // Reading a leaf takes three steps: the root's digest reveals its number, its own digest shows
  // that it is a leaf, and only then are its entries given out.
  const PageDigest leaf_digest = take(fresh->page_digest(leaf));
  EXPECT_EQ(leaf_digest.page_type, 2);
  EXPECT_TRUE(leaf_digest.children.empty());
  EXPECT_EQ(leaf_digest.digest, stored_digest(db.m(), leaf));
  EXPECT_FALSE(take(fresh->leaf_entries(leaf)).empty());
  EXPECT_TRUE(fresh->page_digest(leaf).ok()) << "a revealed page can be asked for again";

  // Every leaf's entries, in order, are the table.
  std::map<std::string, std::string> seen;
  std::string last;
  for (std::uint32_t child : top.children) {
    (void)take(walker->page_digest(child));
    for (const DiffEntry& e : take(walker->leaf_entries(child))) {
      const std::string key(e.key.begin(), e.key.end());
      // `last` starts empty and every key must be greater than the one before, also from one leaf
      // to the next, so this rules out repeated keys as well as wrong order.
      EXPECT_LT(last, key);
      last = key;
      // Value type 0 is a value stored in the leaf itself. The tests below meet 1 for an overflow
      // value and 2 for a tombstone.
      EXPECT_EQ(e.value_type, 0);
      seen.emplace(key, std::string(e.value.begin(), e.value.end()));
    }
  }
  EXPECT_EQ(seen, testing::table_rows(db.m(), "t"));

  // A root that is a leaf can be read at once.
  put_rows(db.m(), "small", 0, 3);
  auto small = testing::table_state(db.m(), "small");
  EXPECT_EQ(take(small->leaf_entries(small->root_page())).size(), 3u);
}

TEST(TableSyncState, OverflowValuesAndTheSizeLimits) {
  TestDb db = TestDb::memory(storage::SyncMode::Off);
  {
    storage::WriteTxn w = take(db.m().begin_write());
    ASSERT_TRUE(w.create_table("edge").ok());
    // Exactly at the limit, which must still be accepted; "over" is one byte longer and must be
    // refused.
    ASSERT_TRUE(w.insert("edge", bytes_of("k"), std::vector<std::uint8_t>(kSyncValueLimit, 7)).ok());
    ASSERT_TRUE(w.create_table("over").ok());
    ASSERT_TRUE(w.insert("over", bytes_of("k"), std::vector<std::uint8_t>(kSyncValueLimit + 1, 8)).ok());
    ASSERT_TRUE(w.create_table("many").ok());
    // Each value is far below the limit for a single value, but together they are too large for
    // one leaf response.
    for (int i = 0; i < 68; ++i)
      ASSERT_TRUE(
          w.insert("many", bytes_of(testing::row_key(i)), std::vector<std::uint8_t>(1000000, 9)).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  // Reopening empties the page cache, so the read counter below sees real reads.
  ASSERT_TRUE(db.reopen().ok());
  const SyncTableList list = take(list_sync_tables(db.m()));
  auto edge = testing::state_in(list, "edge");
  const std::vector<DiffEntry> entries = take(edge->leaf_entries(edge->root_page()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value_type, 1);
  EXPECT_EQ(entries[0].value.size(), kSyncValueLimit);

  std::uint64_t reads = 0;
  // The failure hook serves as a counter here: it returns nothing, so every operation goes ahead.
  db.io().fail = [&](testing_support::IoOp op, std::uint64_t) -> std::optional<StorageError> {
    if (op == testing_support::IoOp::ReadPage) ++reads;
    return std::nullopt;
  };
  auto over = testing::state_in(list, "over");
  auto refused = over->leaf_entries(over->root_page());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is required");
  // The leaf already tells the value's length, so an oversized value is refused before its 67
  // million bytes are loaded.
  EXPECT_EQ(reads, 1u) << "only the leaf is read, no overflow page";

  auto many = testing::state_in(list, "many");
  auto too_big = many->leaf_entries(many->root_page());
  ASSERT_FALSE(too_big.ok());
  // Four bytes once, then 14 bytes and the value for each of the 68 entries: 4 + 68 * 1000014 =
  // 68000956, which is over the limit of 67108859.
  const std::uint64_t size = 4 + 68 * (7 + 7 + 1000000);
  EXPECT_EQ(too_big.error().message(),
            fmt::format("sync error: leaf response is {} bytes, sync payload limit is 67108859", size));
}

TEST(TableSyncState, ATombstoneCellIsADeletedKey) {
  TestDb db = TestDb::memory();
  put_rows(db.m(), "t", 0, 3);
  const std::uint32_t root = testing::table_state(db.m(), "t")->root_page();
  // Turn the second cell into a tombstone, as a writer with the keys could.
  testing_support::tamper_page(db.store(), db.keys(), root, [](storage::PageSpan body) {
    const std::size_t at = storage::Page::cell_offset(body, 1);
    // The cell begins with the key length as two little-endian bytes. The type byte comes after
    // six fixed bytes and the key, so its place has to be worked out from that length. Type 2
    // marks a tombstone.
    body[at + 6 + load_le16(body.data() + at)] = 2;
    return true;
  });
  // Without reopening, the cached copy of the page could hide the change.
  ASSERT_TRUE(db.reopen().ok());
  auto t = testing::table_state(db.m(), "t");
  const std::vector<DiffEntry> entries = take(t->leaf_entries(root));
  // The deleted key is still listed, with an empty value, so the deletion itself can travel to the
  // peer.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].value_type, 2);
  EXPECT_TRUE(entries[1].value.empty());
  EXPECT_EQ(entries[1].key, bytes_of(testing::row_key(1)));
}

TEST(TableSyncState, DigestShapes) {
  const PageDigestBytes d{};
  EXPECT_TRUE(validate_digest(PageDigest{5, 1, d, {1}}, 5).ok());
  std::vector<std::uint32_t> wide(1013);
  // The ids run from 10 to 1022: all different, and none equal to page 5, the parent. 1013
  // children is the largest number accepted.
  for (std::uint32_t i = 0; i < wide.size(); ++i) wide[i] = i + 10;
  EXPECT_TRUE(validate_digest(PageDigest{5, 1, d, wide}, 5).ok());
  EXPECT_TRUE(validate_digest(PageDigest{5, 2, d, {}}, 5).ok());
  // 2000 is outside that range, so the count of 1014 is the only thing wrong with this digest.
  wide.push_back(2000);
  // Each case has one fault: an absent page asked for, an answer for another page, a branch with
  // no children or too many, a child that is absent, the page itself or repeated, a leaf with a
  // child, and an unknown type. Only the last gives a different error kind.
  const std::vector<std::tuple<PageDigest, std::uint32_t, K>> bad = {
      {PageDigest{5, 2, d, {}}, kAbsentRoot, K::DatabaseCorrupted},
      {PageDigest{6, 2, d, {}}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 1, d, {}}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 1, d, wide}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 1, d, {1, kAbsentRoot}}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 1, d, {1, 5}}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 1, d, {1, 2, 1}}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 2, d, {1}}, 5, K::DatabaseCorrupted},
      {PageDigest{5, 3, d, {}}, 5, K::InvalidPageType},
  };
  for (const auto& [digest, page, kind] : bad) {
    auto r = validate_digest(digest, page);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
  }
}

// ---- node id -------------------------------------------------------------------

TEST(NodeId, CreatedOnceAndReadBackWithoutACommit) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "db";
  std::uint64_t id = 0;
  {
    auto db = testing::file_db(path);
    id = take(ensure_node_id(*db));
    const std::uint64_t generation = db->txn_manager().generation();
    EXPECT_EQ(take(ensure_node_id(*db)), id);
    // The second call finds the id and returns it without a commit.
    EXPECT_EQ(db->txn_manager().generation(), generation);
    EXPECT_EQ(format_node_id(id).size(), 16u);
    // The stored form is 8 big-endian bytes in the default tree, not a table.
    storage::ReadTxn r = db->begin_read();
    const auto stored = take(r.lookup_from_root(r.snapshot().root, as_bytes_of(kNodeIdKey)));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(load_be<std::uint64_t>(stored->data()), id);
    // Since the id lies outside the named tables, it is not in the table list, and a sync cannot
    // copy one database's identity to another.
    EXPECT_TRUE(take(list_sync_tables(db->txn_manager())).tables.empty());
  }
  auto again = testing::reopen_db(path);
  EXPECT_EQ(take(ensure_node_id(*again)), id);
  EXPECT_EQ(format_node_id(0x00000000000000abull), "00000000000000ab");
  EXPECT_EQ(format_node_id(0xfedcba9876543210ull), "fedcba9876543210");
}

TEST(NodeId, AStoredValueOfAnotherLengthIsCorruption) {
  // One byte too short and one too long: the length must be exactly eight.
  for (std::size_t length : {std::size_t{7}, std::size_t{9}}) {
    auto db = testing::memory_db();
    {
      storage::WriteTxn w = take(db->begin_write());
      std::vector<std::uint8_t> value(length, 1);
      // Written into the default tree; the table makes the commit happen.
      const ByteView key = as_bytes_of(kNodeIdKey);
      // Staging a value needs the leaf position found by locate in the same transaction, and takes
      // it over by move.
      storage::LeafLocation at = take(w.locate(w.default_tree().root, key));
      ASSERT_TRUE(
          w.stage_inline_value(w.default_tree(), key, storage::ValueType::Inline, value, std::move(at)).ok());
      ASSERT_TRUE(w.create_table("x").ok());
      ASSERT_TRUE(w.commit().ok());
    }
    auto r = ensure_node_id(*db);
    ASSERT_FALSE(r.ok());
    // A damaged id is reported and not replaced with a new one.
    EXPECT_EQ(r.error().message(), "database file is corrupted");
  }
  // While another writer is active the id cannot be created, and nothing waits.
  auto db = testing::memory_db();
  // This database has no id yet, so ensure_node_id needs the writer role, which stays taken until
  // `busy` goes out of scope.
  storage::WriteTxn busy = take(db->begin_write());
  EXPECT_EQ(ensure_node_id(*db).error().message(), "a write transaction is already active");
}

// ---- applying a patch --------------------------------------------------------

SyncPatch patch_of(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
  SyncPatch p;
  for (auto& [k, v] : entries) {
    // A missing value makes a tombstone, while an empty string is still a put of an empty value.
    if (v) {
      p.entries.push_back(PatchEntry{bytes_of(k), bytes_of(*v), PatchEntryKind::Put, {}});
    } else {
      p.entries.push_back(PatchEntry{bytes_of(k), {}, PatchEntryKind::Tombstone, {}});
    }
  }
  return p;
}

TEST(ApplySyncPatch, AllEntriesInOneCommitUnderTheExpectedGeneration) {
  TestDb db = TestDb::memory();
  put_rows(db.m(), "t", 0, 3);
  const std::uint64_t g = db.m().generation();
  const ApplyOutcome out = take(apply_sync_patch(
      db.m(), "t", patch_of({{"a", "1"}, {testing::row_key(1), std::nullopt}, {"zz", std::nullopt}}), g));
  EXPECT_TRUE(out.applied);
  // All three entries count as written, also the tombstone for "zz", a key the table does not
  // hold. The table gains "a" and loses row 1, so it has three rows again.
  EXPECT_EQ(out.written, 3u);
  EXPECT_EQ(out.kept_local + out.unchanged, 0u);
  EXPECT_EQ(out.generation, g + 1);
  EXPECT_EQ(db.m().generation(), g + 1);
  const auto rows = testing::table_rows(db.m(), "t");
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at("a"), "1");
  EXPECT_FALSE(rows.contains(testing::row_key(1)));

  // An empty patch for an absent table creates it and commits.
  const ApplyOutcome created = take(apply_sync_patch(db.m(), "new", SyncPatch{}, out.generation));
  EXPECT_TRUE(created.applied);
  EXPECT_EQ(created.written, 0u);
  // Creating the table is a change of its own, so the generation rises by one even with no
  // entries.
  EXPECT_EQ(created.generation, out.generation + 1);
  EXPECT_TRUE(take(db.m().begin_read().table_root("new")).has_value());

  // After another commit the patch is not applied and creates nothing.
  const ApplyOutcome stale = take(apply_sync_patch(db.m(), "other", patch_of({{"x", "1"}}), out.generation));
  // The patch expects out.generation, but creating "new" has moved the database one further. This
  // is an ordinary outcome with `applied` false and not an error, so callers must look at that
  // field.
  EXPECT_FALSE(stale.applied);
  EXPECT_FALSE(take(db.m().begin_read().table_root("other")).has_value());
  EXPECT_EQ(db.m().generation(), created.generation);

  // An invalid patch starts nothing.
  SyncPatch bad = patch_of({{"k", "v"}});
  // The entry keeps its value "v", and a physical tombstone must not carry one.
  bad.entries[0].kind = PatchEntryKind::Tombstone;
  auto refused = apply_sync_patch(db.m(), "t", bad, db.m().generation());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "sync error: invalid patch entry 0: physical tombstone carries a value");

  // The writer role is refused, not waited for.
  storage::WriteTxn busy = take(db.m().begin_write());
  EXPECT_TRUE(
      apply_sync_patch(db.m(), "t", SyncPatch{}, db.m().generation()).error().is(K::WriteTransactionActive));
}

TEST(ApplySyncPatch, AFailureOfTheThirdOfFiveEntriesLeavesNone) {
  TestDb db = TestDb::memory();
  put_rows(db.m(), "t", 0, 2000, 60);
  // The leaf that holds key 1500 fails to load once the cache is cold.
  std::uint32_t bad_leaf = 0;
  {
    storage::ReadTxn r = db.m().begin_read();
    const std::uint32_t root = take(r.table_root("t"))->first;
    auto state = testing::table_state(db.m(), "t");
    for (std::uint32_t child : take(state->page_digest(root)).children) {
      (void)take(state->page_digest(child));
      for (const DiffEntry& e : take(state->leaf_entries(child)))
        if (e.key == bytes_of(testing::row_key(1500))) bad_leaf = child;
    }
  }
  // Zero is the starting value, so this checks that the loop really found the leaf with key 1500.
  ASSERT_NE(bad_leaf, 0u);
  // With the pages still cached, the leaf would not be read from storage and the injected failure
  // would not happen.
  ASSERT_TRUE(db.reopen().ok());
  const std::uint64_t offset = storage::page_frame_offset(bad_leaf);
  db.io().fail = [&](testing_support::IoOp op, std::uint64_t at) -> std::optional<StorageError> {
    // Only reads at this leaf's offset fail, so the leaves of the other keys load normally if they
    // lie elsewhere.
    if (op == testing_support::IoOp::ReadPage && at == offset) return testing_support::injected_io_error();
    return std::nullopt;
  };
  // The failing key stands third in the patch, with two entries before it and two after, so a
  // partial application would show in the rows checked below.
  const SyncPatch patch = patch_of({{testing::row_key(1), "one"},
                                    {testing::row_key(2), "two"},
                                    {testing::row_key(1500), "three"},
                                    {testing::row_key(3), "four"},
                                    {testing::row_key(4), "five"}});
  const std::uint64_t g = db.m().generation();
  auto failed = apply_sync_patch(db.m(), "t", patch, g);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "I/O error: injected failure");
  // Cleared before the check, because reading the whole table also loads the leaf that was made to
  // fail.
  db.io().fail = nullptr;
  // No commit took place, and the rows still hold their first values.
  EXPECT_EQ(db.m().generation(), g);
  const auto rows = testing::table_rows(db.m(), "t");
  EXPECT_EQ(rows.at(testing::row_key(1)), testing::row_value(1, 60));
  EXPECT_EQ(rows.at(testing::row_key(2)), testing::row_value(2, 60));
  EXPECT_EQ(rows.at(testing::row_key(3)), testing::row_value(3, 60));
}

}  // namespace
}  // namespace viduvurar::replication
