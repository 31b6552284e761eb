#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/txn/leaf_walk.hpp"

namespace viduvurar::testing_support {
namespace {

// What a leaf walk showed, leaf by leaf.
struct Walked {
  std::vector<std::pair<std::string, std::string>> rows;  // in visit order
  std::vector<std::size_t> leaf_sizes;
  std::size_t overflow_rows = 0;
  std::vector<SharedPage> leaves;          // each leaf as handed over (held past the walk)
  std::vector<const PageBuf*> announced;   // each visit's `next`
  std::vector<std::pair<ByteView, std::string>> kept;  // in-leaf values viewed after the walk
};

Result<void, StorageError> walk(ReadTxn& r, Walked& w, int stop_after_leaves = -1) {
  return walk_leaves<StorageError>(r, "t", [&](const LeafRows& leaf) -> Result<ScanStep, StorageError> {
    w.leaf_sizes.push_back(leaf.rows.size());
    w.announced.push_back(leaf.next);
    w.leaves.push_back(*leaf.leaf);
    for (const LeafRow& row : leaf.rows) {
      w.rows.emplace_back(std::string(as_text(row.key)), std::string(as_text(row.value)));
      if (!row.in_leaf) ++w.overflow_rows;
      else if (w.kept.size() < 50) w.kept.emplace_back(row.value, std::string(as_text(row.value)));
    }
    if (stop_after_leaves >= 0 && static_cast<int>(w.leaf_sizes.size()) == stop_after_leaves)
      return ScanStep::Stop;
    return ScanStep::Continue;
  });
}

// Inline rows over many leaves, overflow rows among them, a tombstone.
class LeafWalk : public ::testing::Test {
 protected:
  TestDb db = TestDb::memory();
  std::map<std::string, std::string> want;
  void SetUp() override {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 1500; ++i) {
      const std::size_t length = i % 97 == 5 ? 9000 + i : i % 211 == 3 ? 8093 : 300;
      want[key_of(i)] = value_of(i, length);
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(want[key_of(i)])));
    }
    TreeState& s = *w.find_table_state("t");
    LeafLocation loc = take(w.locate(s.root, bytes_of(key_of(7))));
    TreePages tp = w.tree_pages();
    ASSERT_OK(btree::put_at_leaf(s, tp, bytes_of(key_of(7)), ValueType::Tombstone, {}, std::move(loc.path),
                                 loc.leaf, {}));
    want.erase(key_of(7));
    ASSERT_OK(w.commit());
  }
};

TEST_F(LeafWalk, ShowsWhatTheEntryWalkShowsALeafAtATime) {
  ReadTxn r = db.m().begin_read();
  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_OK(r.walk_entries("t", [&](ByteView k, ByteView v) {
    entries.emplace_back(std::string(as_text(k)), std::string(as_text(v)));
    return ScanStep::Continue;
  }));
  const std::uint64_t before = db.m().entries_read().load();
  Walked w;
  ASSERT_OK(walk(r, w));
  // Same rows in the same order, tombstone counted but not shown.
  EXPECT_EQ(w.rows, entries);
  EXPECT_EQ((std::map<std::string, std::string>(w.rows.begin(), w.rows.end())), want);
  EXPECT_EQ(db.m().entries_read().load(), before + 1500);
  EXPECT_GT(w.leaf_sizes.size(), 20u);
  EXPECT_EQ(w.overflow_rows, 16u + 8u);  // i % 97 == 5 and i % 211 == 3 below 1500
  // Each visit names the leaf handed to the next one; the last names none.
  for (std::size_t i = 0; i + 1 < w.leaves.size(); ++i) EXPECT_EQ(w.announced[i], w.leaves[i + 1].get());
  EXPECT_EQ(w.announced.back(), nullptr);
  // Views into a leaf outlive the walk while the leaf is held.
  ASSERT_FALSE(w.kept.empty());
  for (const auto& [view, text] : w.kept) EXPECT_EQ(as_text(view), text);
  // Stop ends the walk after the leaf that asked.
  Walked first;
  ASSERT_OK(walk(r, first, 2));
  EXPECT_EQ(first.leaf_sizes.size(), 2u);
}

TEST_F(LeafWalk, EmptyAndMissingTables) {
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("empty"));
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  int visits = 0;
  auto count = [&](const LeafRows&) -> Result<ScanStep, StorageError> {
    ++visits;
    return ScanStep::Continue;
  };
  ASSERT_OK(walk_leaves<StorageError>(r, "empty", count));
  EXPECT_EQ(visits, 0);
  EXPECT_ERR(walk_leaves<StorageError>(r, "absent", count), TableNotFound);
}

TEST_F(LeafWalk, BudgetsCancellationAndVisitorErrors) {
  ReadTxn r = db.m().begin_read();
  // A value over the per-value limit fails the walk once the rows before
  // it were shown, with the entry walk's error.
  r.swap_budget(std::make_shared<ReadBudget>(1 << 20, 299));
  Walked w;
  auto refused = walk(r, w);
  ASSERT_FALSE(refused.ok());
  auto entry_refused = r.walk_entries("t", [](ByteView, ByteView) { return ScanStep::Continue; });
  ASSERT_FALSE(entry_refused.ok());
  EXPECT_EQ(refused.error().message(), entry_refused.error().message());
  EXPECT_TRUE(w.rows.empty());  // the very first value is refused
  r.swap_budget(nullptr);

  auto token = std::make_shared<CancelToken>();
  r.set_cancel(token);
  int leaves = 0;
  auto cut = walk_leaves<StorageError>(r, "t", [&](const LeafRows&) -> Result<ScanStep, StorageError> {
    if (++leaves == 3) token->cancel();
    return ScanStep::Continue;
  });
  EXPECT_ERR(std::move(cut), Interrupted);
  EXPECT_EQ(leaves, 3);
  EXPECT_ERR(walk_leaves<StorageError>(r, "t", [](const LeafRows&) -> Result<ScanStep, StorageError> {
               return ScanStep::Continue;
             }),
             Interrupted);
  r.set_cancel(nullptr);

  // A visitor's error ends the walk as it is.
  int seen = 0;
  auto failed = walk_leaves<StorageError>(r, "t", [&](const LeafRows&) -> Result<ScanStep, StorageError> {
    if (++seen == 2) return Err{StorageError::database_corrupted()};
    return ScanStep::Continue;
  });
  EXPECT_ERR(std::move(failed), DatabaseCorrupted);
  EXPECT_EQ(seen, 2);
  // The next walk is unharmed.
  Walked again;
  ASSERT_OK(walk(r, again));
  EXPECT_EQ((std::map<std::string, std::string>(again.rows.begin(), again.rows.end())), want);
}

}  // namespace
}  // namespace viduvurar::testing_support
