// The scans the SQL layer runs inside the write transaction and the
// per-leaf-polled scans of read snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/txn/read_scan.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::testing_support {
namespace {

// Keys key_of(0), key_of(10), ... key_of(10 * (n - 1)), values of 50 bytes.
void sql_scans_fill(WriteTxn& w, const std::string& table, int n, int step = 10) {
  for (int i = 0; i < n; ++i)
    ASSERT_OK(
        w.insert(table, bytes_of(key_of(static_cast<std::uint64_t>(i * step))), bytes_of(value_of(i, 50))));
}

void plant_tombstone(WriteTxn& w, const std::string& table, const std::string& key) {
  TreeState& s = *w.find_table_state(table);
  LeafLocation loc = take(w.locate(s.root, bytes_of(key)));
  TreePages tp = w.tree_pages();
  ASSERT_OK(
      btree::put_at_leaf(s, tp, bytes_of(key), ValueType::Tombstone, {}, std::move(loc.path), loc.leaf, {}));
}

std::vector<std::string> keys_from(WriteTxn& w, const std::string& table, const std::string& start) {
  std::vector<std::string> keys;
  EXPECT_TRUE(w.for_each_from(table, bytes_of(start), [&](ByteView k, ByteView) {
                 keys.emplace_back(as_text(k));
                 return ScanStep::Continue;
               }).ok());
  return keys;
}

// A committed table of 600 entries (several leaves) with a tombstone at
// key_of(70) and an overflow value at key_of(10000).
class WriteScans : public ::testing::Test {
 protected:
  TestDb db = TestDb::memory();
  void SetUp() override {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.create_table("empty"));
    sql_scans_fill(w, "t", 600);
    ASSERT_OK(w.insert("t", bytes_of(key_of(10000)), bytes_of(value_of(3, 20000))));
    plant_tombstone(w, "t", key_of(70));
    ASSERT_OK(w.commit());
  }
  std::uint64_t read_count() { return db.m().entries_read().load(); }
};

TEST_F(WriteScans, StartKeysAndTheTransactionsOwnChanges) {
  WriteTxn w = take(db.m().begin_write());
  struct Case {
    std::string start;
    std::size_t count;
    std::string first;
  };
  const Case cases[] = {
      {"", 600, key_of(0)},             // 599 live + the overflow entry
      {key_of(100), 591, key_of(100)},  // an existing key starts there
      {key_of(101), 590, key_of(110)},  // between two keys: the greater one
      {key_of(10001), 0, ""},           // past every key
  };
  for (const Case& c : cases) {
    const auto keys = keys_from(w, "t", c.start);
    EXPECT_EQ(keys.size(), c.count);
    if (!keys.empty()) {
      EXPECT_EQ(keys.front(), c.first);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::find(keys.begin(), keys.end(), key_of(70)), keys.end()) << "a tombstone was shown";
  }
  // Every start between two keys, across every leaf boundary, starts at the greater key.
  const auto all = keys_from(w, "t", "");
  for (std::size_t i = 0; i + 1 < all.size(); i += 7) {
    std::string between = all[i];
    between.push_back('\x01');
    const auto from = keys_from(w, "t", between);
    ASSERT_FALSE(from.empty());
    EXPECT_EQ(from.front(), all[i + 1]);
  }

  // Uncommitted changes of the same transaction are seen.
  ASSERT_OK(w.insert("t", bytes_of(key_of(55)), bytes_of("new")));
  ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(20)))));
  const auto now = keys_from(w, "t", "");
  EXPECT_NE(std::find(now.begin(), now.end(), key_of(55)), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), key_of(20)), now.end());
  std::vector<std::string> preloaded;
  ASSERT_OK(w.for_each_preloaded("t", [&](ByteView k, ByteView) { preloaded.emplace_back(as_text(k)); }));
  EXPECT_EQ(preloaded, now);
}

TEST_F(WriteScans, CountingStoppingAndValues) {
  WriteTxn w = take(db.m().begin_write());
  // An empty table: never called, nothing counted.
  std::uint64_t before = read_count();
  int calls = 0;
  ASSERT_OK(w.for_each_from("empty", {}, [&](ByteView, ByteView) {
    ++calls;
    return ScanStep::Continue;
  }));
  ASSERT_OK(w.for_each_preloaded("empty", [&](ByteView, ByteView) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_count(), before);

  // A whole scan counts the tombstone; a visitor that stops at once counts one.
  before = read_count();
  std::string overflow;
  ASSERT_OK(w.for_each_from("t", {}, [&](ByteView k, ByteView v) {
    if (as_text(k) == key_of(10000)) overflow = std::string(as_text(v));
    return ScanStep::Continue;
  }));
  EXPECT_EQ(read_count(), before + 601);
  EXPECT_EQ(overflow, value_of(3, 20000));
  before = read_count();
  ASSERT_OK(w.for_each_from("t", {}, [](ByteView, ByteView) { return ScanStep::Stop; }));
  EXPECT_EQ(read_count(), before + 1);

  // The preloaded form shows the same entries, the overflow value whole, and
  // leaves the tree in the transaction's pages.
  before = read_count();
  const std::vector<EntryCopy> copies = take(update_read_current(w, "t"));
  EXPECT_EQ(copies.size(), 600u);
  EXPECT_EQ(text_of(copies.back().second), value_of(3, 20000));
  EXPECT_EQ(read_count(), before + 601);
  EXPECT_NE(page_map_get(w.pages(), w.find_table_state("t")->root), nullptr);

  // A visitor error ends either form with that error, entries so far counted.
  before = read_count();
  int seen = 0;
  auto failed = w.for_each_from("t", {}, [&](ByteView, ByteView) -> Result<ScanStep, StorageError> {
    if (++seen == 5) return Err{StorageError::sync("visitor failed")};
    return ScanStep::Continue;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "sync error: visitor failed");
  EXPECT_EQ(read_count(), before + 5);
  seen = 0;
  auto failed_preloaded = w.for_each_preloaded("t", [&](ByteView, ByteView) -> Result<void, StorageError> {
    if (++seen == 3) return Err{StorageError::sync("visitor failed")};
    return {};
  });
  ASSERT_FALSE(failed_preloaded.ok());
  EXPECT_EQ(w.poison(), kHealthy) << "a scan never poisons the transaction";
  EXPECT_ERR(w.for_each_from("absent", {}, [](ByteView, ByteView) { return ScanStep::Continue; }),
             TableNotFound);
}

TEST_F(WriteScans, EntryCheckCancellationAndBudget) {
  auto visit_all = [](ByteView, ByteView) { return ScanStep::Continue; };
  {
    WriteTxn w = take(db.m().begin_write());
    auto token = std::make_shared<CancelToken>();
    w.set_cancel(token);
    token->cancel();
    const std::uint64_t before = read_count();
    EXPECT_ERR(w.for_each_from("t", {}, visit_all), Interrupted);
    EXPECT_ERR(w.for_each_preloaded("t", [](ByteView, ByteView) {}), Interrupted);
    EXPECT_EQ(read_count(), before) << "nothing counted before the scan starts";
  }
  {
    // Tripped by another party during the scan: Interrupted at the next entry.
    WriteTxn w = take(db.m().begin_write());
    auto token = std::make_shared<CancelToken>();
    w.set_cancel(token);
    const std::uint64_t before = read_count();
    int visited = 0;
    EXPECT_ERR(w.for_each_from("t", {},
                               [&](ByteView, ByteView) {
                                 if (++visited == 10) token->cancel();
                                 return ScanStep::Continue;
                               }),
               Interrupted);
    EXPECT_EQ(visited, 10);
    EXPECT_EQ(read_count(), before + 11);  // the tombstone at key_of(70) among them
    EXPECT_EQ(w.poison(), kHealthy);
  }
  {
    WriteTxn w = take(db.m().begin_write());
    (void)w.poison_with(StorageError::sync("earlier failure"));
    ASSERT_EQ(w.poison(), kPoisonFailed);
    EXPECT_ERR(w.for_each_from("t", {}, visit_all), TransactionFailed);
    EXPECT_ERR(w.for_each_preloaded("t", [](ByteView, ByteView) {}), TransactionFailed);
  }
  {
    WriteTxn w = take(db.m().begin_write());
    // A value longer than the per-value limit names the length, the limit and the untouched remainder.
    w.swap_budget(std::make_shared<ReadBudget>(1 << 20, 49));
    auto refused = w.for_each_from("t", {}, visit_all);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "read materialization budget exceeded: value is 50 bytes, per-value limit is 49 bytes, 1048576 "
              "bytes remain");
    // A value equal to what remains is accepted and leaves 0.
    auto budget = std::make_shared<ReadBudget>(100, 100);
    w.swap_budget(budget);
    int shown = 0;
    auto two = w.for_each_from(
        "t", {}, [&](ByteView, ByteView) { return ++shown == 2 ? ScanStep::Stop : ScanStep::Continue; });
    ASSERT_OK(two);
    EXPECT_EQ(budget->remaining(), 0u);
    EXPECT_ERR(w.for_each_from("t", {}, visit_all), ReadBudgetExceeded);
  }
}

TEST_F(WriteScans, BatchesOf256) {
  struct Case {
    int entries;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {{0, {}}, {255, {255}}, {256, {256}}, {257, {256, 1}}, {600, {256, 256, 88}}};
  for (const Case& c : cases) {
    WriteTxn w = take(db.m().begin_write());
    std::string table = "b";
    table += std::to_string(c.entries);
    ASSERT_OK(w.create_table(table));
    ASSERT_OK(w.create_table("other"));
    sql_scans_fill(w, table, c.entries, 1);
    std::vector<std::size_t> sizes;
    std::vector<std::string> keys;
    ASSERT_OK((for_each_batch<StorageError>(
        w, table, [&](std::vector<EntryCopy> batch) -> Result<void, StorageError> {
          sizes.push_back(batch.size());
          for (const EntryCopy& e : batch) keys.push_back(text_of(e.first));
          // Between batches the transaction is free for writes of the caller.
          VIDU_TRY(w.insert("other", bytes_of(key_of(sizes.size())), bytes_of("x")));
          return {};
        })));
    EXPECT_EQ(sizes, c.batches) << c.entries;
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(c.entries));
    for (int i = 0; i < c.entries; ++i) ASSERT_EQ(keys[i], key_of(i));
  }
}

// A full scan with a limit of 10 over 100,000 entries: the visitor stops
// after 10 and only 10 are counted, in both cursor forms.
TEST(SqlScans, StopAfterTenOfManyCountsTen) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("big"));
    sql_scans_fill(w, "big", 100'000, 1);
    ASSERT_OK(w.commit());
  }
  auto ten = [](std::vector<std::string>& out) {
    return [&out](ByteView k, ByteView) {
      out.emplace_back(as_text(k));
      return out.size() == 10 ? ScanStep::Stop : ScanStep::Continue;
    };
  };
  std::uint64_t before = db.m().entries_read().load();
  std::vector<std::string> read_keys, write_keys;
  ReadTxn r = db.m().begin_read();
  ASSERT_OK(r.for_each_from("big", {}, ten(read_keys)));
  EXPECT_EQ(db.m().entries_read().load(), before + 10);
  before = db.m().entries_read().load();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.for_each_from("big", {}, ten(write_keys)));
  EXPECT_EQ(db.m().entries_read().load(), before + 10);
  EXPECT_EQ(read_keys, write_keys);
  EXPECT_EQ(read_keys.back(), key_of(9));
  const auto batch = take(collect_entry_batch(w, "big", std::nullopt, 10));
  EXPECT_EQ(batch.size(), 10u);
  EXPECT_LE(batch.capacity(), 10u) << "room for the limit only";
}

TEST(SqlScans, PerLeafPollingAndPrefixKeys) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("ix"));
    for (int i = 0; i < 400; ++i)
      ASSERT_OK(w.insert("ix", bytes_of("a/" + key_of(i)), bytes_of(value_of(i, 60))));
    for (const char* k : {"b/1", "b/2", "b/3", "c/1"}) ASSERT_OK(w.insert("ix", bytes_of(k), bytes_of("v")));
    plant_tombstone(w, "ix", "b/2");
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  struct Case {
    std::string prefix;
    std::vector<std::string> suffixes;
  };
  const Case cases[] = {{"b/", {"1", "3"}}, {"c/", {"1"}}, {"d/", {}}, {"c/1", {""}}};
  for (const Case& c : cases) {
    const auto got = take(select_scan_prefix_keys(r, "ix", bytes_of(c.prefix)));
    std::vector<std::string> texts;
    for (const auto& s : got) texts.push_back(text_of(s));
    EXPECT_EQ(texts, c.suffixes) << c.prefix;
  }
  EXPECT_EQ(take(select_scan_prefix_keys(r, "ix", bytes_of("a/"))).size(), 400u);

  // Tripped during the first leaf: the leaf is finished, the next one is refused.
  auto token = std::make_shared<CancelToken>();
  r.set_cancel(token);
  int visited = 0;
  auto cut = r.for_each_from<StorageError, ScanPoll::PerLeaf>("ix", {}, [&](ByteView, ByteView) {
    if (++visited == 1) token->cancel();
    return ScanStep::Continue;
  });
  EXPECT_ERR(std::move(cut), Interrupted);
  EXPECT_GT(visited, 1);
  EXPECT_LT(visited, 404);
  token = std::make_shared<CancelToken>();
  token->cancel();
  r.set_cancel(token);
  EXPECT_ERR(select_scan_prefix_keys(r, "ix", bytes_of("a/")), Interrupted);
}

}  // namespace
}  // namespace viduvurar::testing_support
