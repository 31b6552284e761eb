// The row writes of the SQL layer: insert-if-absent, upsert, point update,
// sorted batch replacement, the present-key memo, and the extension slot a
// layer above keeps its per-transaction state in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes big(std::size_t n, char c) { return Bytes(n, static_cast<std::uint8_t>(c)); }
Bytes as_vec(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A refused insert is an ordinary false result. The entry count, mutation counter, page allocator
// and poison state must all read the same after it as before.
TEST(SqlRowWrites, InsertRowRefusesLiveKeysAndReplacesTombstones) {
  struct Case {
    const char* name;
    std::size_t first_len;
    std::size_t second_len;
  };
  // The lengths are those of the live value and of the refused one. In the last two cases the
  // refused 9000 bytes would need pages of their own if they were written before the key was
  // found.
  const Case cases[] = {{"inline over inline", 16, 16}, {"overflow over inline", 16, 9000},
                        {"overflow over overflow", 9000, 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db = TestDb::memory();
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(take(w.insert_row("t", bytes_of(key_of(i)), big(c.first_len, 'a'))));
    const std::uint64_t entries = take(w.table_entry_count("t"));
    const std::uint64_t mutations = w.mutations();
    // Both allocator readings are needed: the next id shows pages taken from the end, the
    // allocated set shows any page taken at all. Together they catch an overflow chain built for a
    // row that is then refused.
    const std::uint32_t next_page = w.allocator().next_page_id();
    const std::size_t allocated = w.allocator().allocated().size();
    EXPECT_FALSE(take(w.insert_row("t", bytes_of(key_of(7)), big(c.second_len, 'b'))));
    EXPECT_EQ(take(w.get("t", bytes_of(key_of(7)))), big(c.first_len, 'a'));
    EXPECT_EQ(take(w.table_entry_count("t")), entries);
    EXPECT_EQ(w.mutations(), mutations);
    EXPECT_EQ(w.allocator().next_page_id(), next_page);
    EXPECT_EQ(w.allocator().allocated().size(), allocated);
    EXPECT_EQ(w.poison(), kHealthy);
  }
}

TEST(SqlRowWrites, InsertRowOverTombstoneCountsAsInsertion) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(take(w.insert_row("t", bytes_of(key_of(i)), bytes_of(value_of(i)))));
  ASSERT_OK(w.commit());
  WriteTxn w2 = take(db.m().begin_write());
  // The rows were committed by the first transaction, so this delete works on a committed leaf
  // rather than on cells the same transaction has just written.
  ASSERT_TRUE(take(w2.delete_key("t", bytes_of(key_of(5)))));
  // Read after the delete, so the insertion below has to raise the count by one even though key 5
  // was in the table before.
  const std::uint64_t entries = take(w2.table_entry_count("t"));
  EXPECT_TRUE(take(w2.insert_row("t", bytes_of(key_of(5)), bytes_of("again"))));
  EXPECT_EQ(take(w2.table_entry_count("t")), entries + 1);
  EXPECT_EQ(text_of(*take(w2.get("t", bytes_of(key_of(5))))), "again");
}

TEST(SqlRowWrites, OversizedKeyIsRefusedBeforeTheTableIsLookedUp) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  // The table does not exist either, so two errors are possible here. Getting KeyTooLarge shows
  // that the key length is tested first, and the healthy poison state shows that the transaction
  // survives the refusal.
  const std::string key(2049, 'k');
  auto r = w.insert_row("no such table", bytes_of(key), bytes_of("v"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::KeyTooLarge);
  EXPECT_EQ(w.poison(), kHealthy);
}

TEST(SqlRowWrites, UpsertInsertsUpdatesOrLeavesTheRow) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  // The same two buffers go into every call below, so a callback must overwrite its output and not
  // count on finding it empty; append_x and shrink both start with assign.
  Bytes current, out;
  // A callback receives the stored value and builds the replacement in o. Returning true asks for
  // o to be written, returning false keeps the row as it is.
  auto append_x = [](ByteView cur, Bytes& o) -> Result<bool, StorageError> {
    o.assign(cur.begin(), cur.end());
    o.push_back('x');
    return true;
  };
  auto refuse = [](ByteView, Bytes&) -> Result<bool, StorageError> { return false; };
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("k"), bytes_of("a"), current, out, append_x)),
            UpsertOutcome::Inserted);
  // The value argument matters only when the key is absent. Here the row holds "a", so "zzz" is
  // ignored and the callback turns "a" into "ax".
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("k"), bytes_of("zzz"), current, out, append_x)),
            UpsertOutcome::Updated);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("k")))), "ax");
  const std::uint64_t mutations = w.mutations();
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("k"), bytes_of("zzz"), current, out, refuse)),
            UpsertOutcome::Unchanged);
  // Unchanged must not count as a write, so the mutation counter stands still when the callback
  // declines.
  EXPECT_EQ(w.mutations(), mutations);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("k")))), "ax");
  // An overflow value read whole and replaced by an inline one, then back.
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("o"), big(9000, 'q'), current, out, append_x)),
            UpsertOutcome::Inserted);
  // Needs a current value of at least three bytes; it is only run on the 9000 bytes of 'q' stored
  // just above, which it cuts to "qqq".
  auto shrink = [](ByteView cur, Bytes& o) -> Result<bool, StorageError> {
    o.assign(cur.begin(), cur.begin() + 3);
    return true;
  };
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("o"), bytes_of("p"), current, out, shrink)),
            UpsertOutcome::Updated);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("o")))), "qqq");
  Bytes found;
  // This callback returns no bool, so it cannot decline: a row that is found is rewritten. The
  // bool from update_put_by_key says whether the key existed.
  auto set_big = [&](ByteView, Bytes& o) -> Result<void, StorageError> {
    o = big(8093, 'r');
    return {};
  };
  EXPECT_TRUE(take(w.update_put_by_key<StorageError>("t", bytes_of("o"), current, out, set_big)));
  EXPECT_EQ(*take(w.get("t", bytes_of("o"))), big(8093, 'r'));
  // Unlike upsert, a point update has no value to insert, so an absent key gives false and set_big
  // has no row to replace.
  EXPECT_FALSE(take(w.update_put_by_key<StorageError>("t", bytes_of("absent"), current, out, set_big)));
  ASSERT_OK(w.commit());
  // Checked after the commit, so the accounting covers the 9000-byte chain that shrink replaced as
  // well as the chain set_big brought in.
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

TEST(SqlRowWrites, ReplaceBatchSkipsAbsentKeysAndFreesTheirChains) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  // Only even indexes are stored, so of the batch below keys 10 and 400 exist and key 11 does not.
  for (int i = 0; i < 600; i += 2) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
  const std::string k1 = key_of(10), k2 = key_of(11), k3 = key_of(400);
  // The values outlive `pairs`, which only points at them.
  const Bytes v2 = big(9000, 'z'), v3 = big(9000, 'y');
  // The pairs are in ascending key order, as the batch is a sorted one. The absent key sits in the
  // middle, so the walk has to carry on past it to reach key 400.
  const std::vector<std::pair<ByteView, ByteView>> pairs = {
      {bytes_of(k1), bytes_of("ten")}, {bytes_of(k2), ByteView(v2)}, {bytes_of(k3), ByteView(v3)}};
  const std::uint64_t entries = take(w.table_entry_count("t"));
  // The result is 3 although key 11 is skipped: it counts the pairs handed in, so it cannot be
  // used as the number of rows replaced.
  EXPECT_EQ(take(w.replace_batch("t", pairs)), 3u);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of(k1)))), "ten");
  EXPECT_FALSE(take(w.get("t", bytes_of(k2))).has_value());
  EXPECT_EQ(take(w.get("t", bytes_of(k3)))->size(), 9000u);
  EXPECT_EQ(take(w.table_entry_count("t")), entries);
  ASSERT_OK(w.commit());
  // The 9000 bytes meant for the absent key 11 belong to no row. Pages written for them and not
  // given back would upset this check.
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

// The in-place rewrite over a committed table of inline and overflow
// values: which cells it hands out, what it writes, and that the committed
// pages and a read snapshot keep the old bytes.
TEST(SqlRowWrites, RewriteInPlacePatchesCellsWhereTheyLie) {
  using Answer = WriteTxn::CellRewrite;
  struct Case {
    const char* name;
    int from;              // start key index
    int stop_after;        // cells patched before the step answers Stop (-1: never)
    std::size_t big_len;   // length of the overflow values at every 50th key
    std::uint64_t expect;  // cells patched
  };
  // The lengths 8092 and 8093 lie on either side of the point where a chain grows from one page to
  // two. Without a stop, the expected count is 600 minus the start index, as in 600 - 300 = 300.
  const Case cases[] = {
      {"whole table, one-page chains", 0, -1, 8092, 600},
      {"from the middle, two-page chains", 300, -1, 8093, 300},
      {"stopped after ten", 17, 10, 9000, 10},
      {"stopped at once", 0, 0, 9000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db = TestDb::memory();
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.create_table("t"));
      for (int i = 0; i < 600; ++i)
        ASSERT_OK(w.insert("t", bytes_of(key_of(i)), i % 50 == 0 ? big(c.big_len, 'a') : bytes_of(value_of(i))));
      ASSERT_OK(w.commit());
    }
    // Opened before any patching and kept open through the commit, so it must go on reading the
    // old bytes while the writer changes its own view.
    ReadTxn before = db.m().begin_read();
    WriteTxn w = take(db.m().begin_write());
    const std::uint64_t entries = take(w.table_entry_count("t"));
    const std::uint64_t mutations = w.mutations();
    int patched = 0;
    std::vector<std::string> seen;
    const std::uint64_t n = take(w.rewrite_in_place<StorageError>(
        "t", bytes_of(key_of(c.from)), [&](ByteView key, std::span<std::uint8_t> value) -> Result<Answer, StorageError> {
          // Tested before the cell is recorded or touched. With stop_after 10 the eleventh call
          // answers Stop, leaving ten keys in seen; with -1 it never matches, as patched starts at
          // 0 and only grows.
          if (patched == c.stop_after) return Answer::Stop;
          seen.emplace_back(key.begin(), key.end());
          // Flipping one bit changes every byte and keeps the length. A cell handed out twice
          // would flip back to its old bytes and fail the comparison below.
          for (std::uint8_t& b : value) b = static_cast<std::uint8_t>(b ^ 0x20);
          ++patched;
          return Answer::Patched;
        }));
    EXPECT_EQ(n, c.expect);
    // A whole walk counts as one mutation however many cells it patches, and as none when it
    // patches nothing: 600 cells add 1, the case stopped at once adds 0.
    EXPECT_EQ(w.mutations(), mutations + (n > 0 ? 1 : 0));
    EXPECT_EQ(take(w.table_entry_count("t")), entries);
    ASSERT_EQ(seen.size(), n);
    // Cells must arrive in key order, without gaps, beginning with the start key itself: from 300,
    // the first key seen is index 300.
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], key_of(c.from + static_cast<int>(k)));
    for (int i = 0; i < 600; ++i) {
      // The patched range is half-open: starting at 17 with ten cells, rows 17 to 26 change and
      // row 27 does not.
      const bool changed = i >= c.from && i < c.from + static_cast<int>(n);
      Bytes want = i % 50 == 0 ? big(c.big_len, 'a') : as_vec(value_of(i));
      if (changed)
        for (std::uint8_t& b : want) b = static_cast<std::uint8_t>(b ^ 0x20);
      EXPECT_EQ(*take(w.get("t", bytes_of(key_of(i)))), want) << i;
      EXPECT_EQ(*take(before.get("t", bytes_of(key_of(i)))), i % 50 == 0 ? big(c.big_len, 'a') : as_vec(value_of(i)));
    }
    ASSERT_OK(w.commit());
    EXPECT_EQ(check_page_accounting(db.m()), "");
  }
}

TEST(SqlRowWrites, RewriteInPlaceIsUndoneBySavepointAndPoisonsOnStepError) {
  using Answer = WriteTxn::CellRewrite;
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  // Row 7 is the one overflow value, so the rollback below has to restore chain pages as well as
  // leaf cells. Nothing is committed yet, so it restores bytes this same transaction wrote.
  for (int i = 0; i < 300; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), i == 7 ? big(9000, 'o') : bytes_of(value_of(i))));
  Savepoint sp = take(w.savepoint());
  auto zero = [](ByteView, std::span<std::uint8_t> value) -> Result<Answer, StorageError> {
    std::fill(value.begin(), value.end(), std::uint8_t{0});
    return Answer::Patched;
  };
  // An empty start key walks the table from its first row, hence all 300 cells.
  EXPECT_EQ(take(w.rewrite_in_place<StorageError>("t", ByteView(), zero)), 300u);
  ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
  EXPECT_EQ(*take(w.get("t", bytes_of(key_of(7)))), big(9000, 'o'));
  EXPECT_EQ(*take(w.get("t", bytes_of(key_of(8)))), as_vec(value_of(8)));

  int calls = 0;
  // Fails on the third cell, when two have already been patched. The table is then half rewritten,
  // which is why the error poisons the transaction and the insert below must fail.
  auto fail_third = [&](ByteView, std::span<std::uint8_t> value) -> Result<Answer, StorageError> {
    if (++calls == 3) return Err{StorageError::database_corrupted()};
    value[0] = 'X';
    return Answer::Patched;
  };
  auto r = w.rewrite_in_place<StorageError>("t", ByteView(), fail_third);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(w.poison(), kPoisonFailed);
  EXPECT_FALSE(w.insert("t", bytes_of("k"), bytes_of("v")).ok());
}

// Leaves the walk only reads stay out of the transaction's page map; a
// committed leaf it copies leaves the map and the pool, and is read again
// from the file by a savepoint rollback and by later readers.
TEST(SqlRowWrites, RewriteInPlaceHoldsOnlyCopiedLeaves) {
  using Answer = WriteTxn::CellRewrite;
  TestDb db = TestDb::memory();
  const int rows = 3000;
  // The letter cycles through 'a' to 't' every 20 rows, so a cell that ends up under a
  // neighbouring key shows as a wrong letter.
  auto value = [](int i) { return big(180, static_cast<char>('a' + i % 20)); };
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < rows; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), value(i)));
    ASSERT_OK(w.commit());
  }
  // A new transaction, so the page map does not already hold the leaves written by the inserts.
  // The savepoint precedes both rewrites, and one rollback must undo them together.
  WriteTxn w = take(db.m().begin_write());
  Savepoint sp = take(w.savepoint());
  const std::string lone = key_of(1234);
  auto only_lone = [&](ByteView key, std::span<std::uint8_t> v) -> Result<Answer, StorageError> {
    // Leave passes over the cell without counting it, so 3000 rows visited still give a result of
    // 1.
    if (std::string(key.begin(), key.end()) != lone) return Answer::Leave;
    v[0] = 'Z';
    return Answer::Patched;
  };
  EXPECT_EQ(take(w.rewrite_in_place<StorageError>("t", ByteView(), only_lone)), 1u);
  // About forty leaves were walked; the map holds the one copy and the branches above it.
  EXPECT_LT(w.pages().size(), 8u);
  EXPECT_EQ((*take(w.get("t", bytes_of(lone))))[0], 'Z');

  // Works only on a lowercase first byte, so it must not run twice on one row. The rollback
  // restores rows 2000 and up before the later walk from 1500 covers them again.
  auto upper = [](ByteView, std::span<std::uint8_t> v) -> Result<Answer, StorageError> {
    v[0] = static_cast<std::uint8_t>(v[0] - 'a' + 'A');
    return Answer::Patched;
  };
  EXPECT_EQ(take(w.rewrite_in_place<StorageError>("t", bytes_of(key_of(2000)), upper)), 1000u);
  EXPECT_EQ((*take(w.get("t", bytes_of(key_of(2500)))))[0], 'A' + 2500 % 20);
  ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
  // The sample takes in the row patched alone, both sides of the start at 2000, a row inside that
  // range, and the two ends of the table.
  for (int i : {0, 1234, 1999, 2000, 2500, rows - 1}) EXPECT_EQ(*take(w.get("t", bytes_of(key_of(i)))), value(i)) << i;

  EXPECT_EQ(take(w.rewrite_in_place<StorageError>("t", bytes_of(key_of(1500)), upper)), 1500u);
  {
    ReadTxn r = db.m().begin_read();  // the last commit, from the file where the pool let go
    for (int i : {1499, 1500, 2999}) EXPECT_EQ(*take(r.get("t", bytes_of(key_of(i)))), value(i)) << i;
  }
  ASSERT_OK(w.commit());
  ReadTxn r = db.m().begin_read();
  for (int i = 0; i < rows; i += 97) {
    Bytes want = value(i);
    // Index 1552, for example, has 1552 % 20 = 12, so its value starts as 'm' and must now begin
    // with 'M', with the other 179 bytes unchanged.
    if (i >= 1500) want[0] = static_cast<std::uint8_t>(want[0] - 'a' + 'A');
    EXPECT_EQ(*take(r.get("t", bytes_of(key_of(i)))), want) << i;
  }
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

TEST(SqlRowWrites, PresentKeysFollowWritesAndRollbacks) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("p"));
  ASSERT_OK(w.insert("p", bytes_of("k1"), bytes_of("v")));
  struct Forget {
    const char* name;
    std::function<void(WriteTxn&)> op;
  };
  // None of these has to touch k1 for the memo to go: the delete names a key that was never
  // stored, the insert adds a different key, and the rewrite leaves every cell alone. Forgetting
  // works by table, not by key.
  const Forget forgets[] = {
      {"delete", [](WriteTxn& t) { ASSERT_OK(t.delete_key("p", bytes_of("zz"))); }},
      {"insert", [](WriteTxn& t) { ASSERT_OK(t.insert_row("p", bytes_of("k9"), bytes_of("v"))); }},
      {"clear", [](WriteTxn& t) { ASSERT_OK(t.clear_table("p")); }},
      {"rewrite", [](WriteTxn& t) {
         ASSERT_OK(t.rewrite_in_place<StorageError>(
             "p", ByteView(), [](ByteView, std::span<std::uint8_t>) -> Result<WriteTxn::CellRewrite, StorageError> {
               return WriteTxn::CellRewrite::Leave;
             }));
       }},
  };
  for (const Forget& f : forgets) {
    SCOPED_TRACE(f.name);
    w.remember_present_key("p", bytes_of("k1"));
    // No table "other" is ever created, and k1 is already gone from "p" after the clear case. The
    // memo takes the caller's word and looks nothing up, so callers must be sure the key is there.
    w.remember_present_key("other", bytes_of("k1"));
    ASSERT_TRUE(w.key_known_present("p", bytes_of("k1")));
    EXPECT_FALSE(w.key_known_present("p", bytes_of("k2")));
    f.op(w);
    EXPECT_FALSE(w.key_known_present("p", bytes_of("k1")));
    EXPECT_TRUE(w.key_known_present("other", bytes_of("k1")));
  }
  // The loop leaves "other" remembered. A rollback forgets it too, even with nothing written since
  // the savepoint, so rollbacks clear the memo across tables.
  Savepoint sp = take(w.savepoint());
  ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
  EXPECT_FALSE(w.key_known_present("other", bytes_of("k1")));
}

// An extension of two queues: marks are their lengths.
class Queues final : public TxnExtension {
 public:
  std::vector<int> first, second;
  // The order of the counts is a contract with rollback_to: slot 0 is first, slot 1 is second.
  TxnExtensionMark mark() const noexcept override { return {{first.size(), second.size()}}; }
  void rollback_to(const TxnExtensionMark& m) noexcept override {
    // The min lets a rollback only shorten a queue. A plain resize to a larger mark would append
    // zeros as if they were queued entries.
    first.resize(std::min(first.size(), m.counts[0]));
    second.resize(std::min(second.size(), m.counts[1]));
  }
};

TEST(SqlRowWrites, TheExtensionRollsBackWithSavepointsAndMovesWithTheTransaction) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  EXPECT_EQ(w.extension(), nullptr);
  // Taken while the slot is empty: rolling back to it empties what was attached since.
  Savepoint before_attach = take(w.savepoint());
  // The transaction owns the object and q is only a reference into it. The cast holds because the
  // object attached here is a Queues.
  auto& q = static_cast<Queues&>(w.attach_extension(std::make_unique<Queues>()));
  q.first = {1, 2};
  q.second = {7};
  Savepoint outer = take(w.savepoint());
  q.first.push_back(3);
  Savepoint inner = take(w.savepoint());
  q.second.push_back(8);
  q.first.push_back(4);
  // The inner mark holds lengths 3 and 1, so 4 and 8 are dropped while 3, pushed before that
  // savepoint, stays.
  ASSERT_OK(w.rollback_to_savepoint(std::move(inner)));
  EXPECT_EQ(q.first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.second, (std::vector<int>{7}));
  // Passed without std::move, so outer can be used again two lines down, where it drops the 9
  // queued in between.
  ASSERT_OK(w.rollback_to_savepoint(outer));  // a savepoint kept for a second rollback
  q.second.push_back(9);
  ASSERT_OK(w.rollback_to_savepoint(std::move(outer)));
  EXPECT_EQ(q.first, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.second, (std::vector<int>{7}));
  WriteTxn moved(std::move(w));
  // Moving the transaction hands over the slot without relocating the object, so q stays valid.
  // Savepoints taken through w also keep working on the new owner.
  EXPECT_EQ(moved.extension(), &q);
  ASSERT_OK(moved.rollback_to_savepoint(std::move(before_attach)));
  // The extension is emptied and not destroyed by going back to a savepoint older than itself;
  // these reads through q depend on that.
  EXPECT_TRUE(q.first.empty());
  EXPECT_TRUE(q.second.empty());
}

}  // namespace
}  // namespace viduvurar::testing_support
