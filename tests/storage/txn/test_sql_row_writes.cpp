// The row writes of the SQL layer: insert-if-absent, upsert, point update,
// sorted batch replacement, and the foreign-key bookkeeping the write
// transaction carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes big(std::size_t n, char c) { return Bytes(n, static_cast<std::uint8_t>(c)); }

TEST(SqlRowWrites, InsertRowRefusesLiveKeysAndReplacesTombstones) {
  struct Case {
    const char* name;
    std::size_t first_len;
    std::size_t second_len;
  };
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
  ASSERT_TRUE(take(w2.delete_key("t", bytes_of(key_of(5)))));
  const std::uint64_t entries = take(w2.table_entry_count("t"));
  EXPECT_TRUE(take(w2.insert_row("t", bytes_of(key_of(5)), bytes_of("again"))));
  EXPECT_EQ(take(w2.table_entry_count("t")), entries + 1);
  EXPECT_EQ(text_of(*take(w2.get("t", bytes_of(key_of(5))))), "again");
}

TEST(SqlRowWrites, OversizedKeyIsRefusedBeforeTheTableIsLookedUp) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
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
  Bytes current, out;
  auto append_x = [](ByteView cur, Bytes& o) -> Result<bool, StorageError> {
    o.assign(cur.begin(), cur.end());
    o.push_back('x');
    return true;
  };
  auto refuse = [](ByteView, Bytes&) -> Result<bool, StorageError> { return false; };
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("k"), bytes_of("a"), current, out, append_x)),
            UpsertOutcome::Inserted);
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("k"), bytes_of("zzz"), current, out, append_x)),
            UpsertOutcome::Updated);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("k")))), "ax");
  const std::uint64_t mutations = w.mutations();
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("k"), bytes_of("zzz"), current, out, refuse)),
            UpsertOutcome::Unchanged);
  EXPECT_EQ(w.mutations(), mutations);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("k")))), "ax");
  // An overflow value read whole and replaced by an inline one, then back.
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("o"), big(9000, 'q'), current, out, append_x)),
            UpsertOutcome::Inserted);
  auto shrink = [](ByteView cur, Bytes& o) -> Result<bool, StorageError> {
    o.assign(cur.begin(), cur.begin() + 3);
    return true;
  };
  EXPECT_EQ(take(w.upsert<StorageError>("t", bytes_of("o"), bytes_of("p"), current, out, shrink)),
            UpsertOutcome::Updated);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("o")))), "qqq");
  Bytes found;
  auto set_big = [&](ByteView, Bytes& o) -> Result<void, StorageError> {
    o = big(8093, 'r');
    return {};
  };
  EXPECT_TRUE(take(w.update_put_by_key<StorageError>("t", bytes_of("o"), current, out, set_big)));
  EXPECT_EQ(*take(w.get("t", bytes_of("o"))), big(8093, 'r'));
  EXPECT_FALSE(take(w.update_put_by_key<StorageError>("t", bytes_of("absent"), current, out, set_big)));
  ASSERT_OK(w.commit());
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

TEST(SqlRowWrites, ReplaceBatchSkipsAbsentKeysAndFreesTheirChains) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  for (int i = 0; i < 600; i += 2) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
  const std::string k1 = key_of(10), k2 = key_of(11), k3 = key_of(400);
  const Bytes v2 = big(9000, 'z');
  const std::vector<std::pair<ByteView, ByteView>> pairs = {
      {bytes_of(k1), bytes_of("ten")}, {bytes_of(k2), ByteView(v2)}, {bytes_of(k3), big(9000, 'y')}};
  const std::uint64_t entries = take(w.table_entry_count("t"));
  EXPECT_EQ(take(w.replace_batch("t", pairs)), 3u);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of(k1)))), "ten");
  EXPECT_FALSE(take(w.get("t", bytes_of(k2))).has_value());
  EXPECT_EQ(take(w.get("t", bytes_of(k3)))->size(), 9000u);
  EXPECT_EQ(take(w.table_entry_count("t")), entries);
  ASSERT_OK(w.commit());
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

TEST(SqlRowWrites, VerifiedParentsAndPendingChecksFollowWritesAndRollbacks) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("p"));
  ASSERT_OK(w.insert("p", bytes_of("k1"), bytes_of("v")));
  struct Forget {
    const char* name;
    std::function<void(WriteTxn&)> op;
  };
  const Forget forgets[] = {
      {"delete", [](WriteTxn& t) { ASSERT_OK(t.delete_key("p", bytes_of("zz"))); }},
      {"insert", [](WriteTxn& t) { ASSERT_OK(t.insert_row("p", bytes_of("k9"), bytes_of("v"))); }},
      {"clear", [](WriteTxn& t) { ASSERT_OK(t.clear_table("p")); }},
  };
  for (const Forget& f : forgets) {
    SCOPED_TRACE(f.name);
    w.remember_verified_parent("p", bytes_of("k1"));
    w.remember_verified_parent("other", bytes_of("k1"));
    ASSERT_TRUE(w.parent_key_verified("p", bytes_of("k1")));
    EXPECT_FALSE(w.parent_key_verified("p", bytes_of("k2")));
    f.op(w);
    EXPECT_FALSE(w.parent_key_verified("p", bytes_of("k1")));
    EXPECT_TRUE(w.parent_key_verified("other", bytes_of("k1")));
  }
  w.pending_fk_checks().push_back(PendingFkCheck{"c", {1}, {"pid"}, "p", {"id"}});
  Savepoint sp = take(w.savepoint());
  w.pending_fk_checks().push_back(PendingFkCheck{"c", {2}, {"pid"}, "p", {"id"}});
  ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
  ASSERT_EQ(w.pending_fk_checks().size(), 1u);
  EXPECT_EQ(w.pending_fk_checks()[0].child_key, Bytes{1});
  EXPECT_FALSE(w.parent_key_verified("other", bytes_of("k1")));
}

}  // namespace
}  // namespace viduvurar::testing_support
