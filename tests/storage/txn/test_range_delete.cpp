// Removal of a key range (WriteTxn::delete_range) against the same keys
// deleted one by one: the same entries, counts and tree shape (equal
// recomputed digests of the table's tree), a clean integrity check and
// page accounting after the commit and after reopening, readers holding
// the last commit unaffected, savepoints and rollbacks undoing it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/integrity_support.hpp"

namespace viduvurar::testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Cell = WriteTxn::RangeCell;


// Row i of a shape: an overflow value every `big_every` rows (when set).
Bytes row_value(std::uint64_t i, std::size_t len, std::uint64_t big_every) {
  const std::size_t n = big_every != 0 && i % big_every == 3 ? 9000 + i % 5 : len;
  const std::string v = value_of(i, n);
  return Bytes(v.begin(), v.end());
}

struct RangeShape {
  const char* name;
  std::uint64_t rows;
  std::size_t value_len;
  std::uint64_t big_every;
  std::uint64_t lo, hi;  // [lo, hi) removed
  std::uint64_t step;    // within the range, every step-th row goes (1: all)
};

bool removed_by(const RangeShape& s, std::uint64_t i) { return i >= s.lo && i < s.hi && (i - s.lo) % s.step == 0; }

// Everything a table holds, as a reader or the write transaction sees it.
template <class Txn>
std::map<std::uint64_t, Bytes> contents(Txn& t, std::string_view table) {
  std::map<std::uint64_t, Bytes> out;
  EXPECT_TRUE(t.for_each_from(table, ByteView(), [&](ByteView key, ByteView value) {
    out.emplace(number_of(key), Bytes(value.begin(), value.end()));
    return ScanStep::Continue;
  }).ok());
  return out;
}

// A classifier over key numbers for the shape: Stop past the range.
auto classifier(const RangeShape& s) {
  return [&s](ByteView key) -> Result<Cell, StorageError> {
    const std::uint64_t i = number_of(key);
    if (i >= s.hi) return Cell::Stop;
    return removed_by(s, i) ? Cell::Remove : Cell::Keep;
  };
}

void fill(TestDb& db, const RangeShape& s) {
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  ASSERT_OK(w.create_table("u"));  // a neighbour that must stay as it is
  for (std::uint64_t i = 0; i < s.rows; ++i) {
    ASSERT_OK(w.insert("t", bytes_of(key_of(i)), row_value(i, s.value_len, s.big_every)));
    if (i % 10 == 0) ASSERT_OK(w.insert("u", bytes_of(key_of(i)), bytes_of(value_of(i, 20))));
  }
  ASSERT_OK(w.commit());
}

void expect_sound(TestDb& db, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(check_page_accounting(db.m()), "");
  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_TRUE(report.ok()) << describe(report);
  ReadTxn r = db.m().begin_read();
  std::string problem;
  recompute_tree_digest(r, take(r.open_table("t")).root, problem);
  EXPECT_EQ(problem, "");
}

TEST(RangeDelete, MatchesKeyByKeyDeletionOverManyShapes) {
  const RangeShape shapes[] = {
      {"start of the table", 3000, 60, 0, 0, 500, 1},
      {"middle", 3000, 60, 0, 1000, 2000, 1},
      {"end of the table", 3000, 60, 0, 2500, 3000, 1},
      {"past the end", 3000, 60, 0, 2990, 5000, 1},
      {"whole table", 3000, 60, 0, 0, 3000, 1},
      {"one row", 3000, 60, 0, 1234, 1235, 1},
      {"empty range", 3000, 60, 0, 1234, 1234, 1},
      {"range beyond every key", 3000, 60, 0, 4000, 5000, 1},
      {"overflow values inside", 3000, 60, 7, 100, 900, 1},
      {"every other row (partial leaves only)", 3000, 60, 0, 200, 2200, 2},
      {"one leaf, part of it", 40, 30, 0, 10, 30, 1},
      {"one leaf, all of it", 40, 30, 0, 0, 40, 1},
      {"three levels, most of the tree", 20000, 200, 0, 2000, 17000, 1},
      {"three levels, all but the last row", 20000, 200, 0, 0, 19999, 1},
  };
  for (const RangeShape& s : shapes) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    TestDb ranged = TestDb::file(dir / "ranged.db");
    TestDb single = TestDb::file(dir / "single.db");
    fill(ranged, s);
    fill(single, s);
    std::uint64_t expected = 0;
    {
      WriteTxn w = take(single.m().begin_write());
      for (std::uint64_t i = s.lo; i < std::min(s.hi, s.rows); ++i)
        if (removed_by(s, i)) expected += take(w.delete_key("t", bytes_of(key_of(i)))) ? 1 : 0;
      ASSERT_OK(w.commit());
    }
    std::optional<ReadTxn> before(ranged.m().begin_read());  // holds the last commit throughout
    {
      WriteTxn w = take(ranged.m().begin_write());
      const std::uint64_t entries = take(w.table_entry_count("t"));
      const std::uint64_t mutations = w.mutations();
      const std::uint64_t removed =
          take(w.delete_range<StorageError>("t", bytes_of(key_of(s.lo)), classifier(s)));
      EXPECT_EQ(removed, expected);
      EXPECT_EQ(w.mutations(), mutations + removed);
      EXPECT_EQ(take(w.table_entry_count("t")), entries - removed);
      EXPECT_EQ(w.poison(), kHealthy);
      // Point reads inside the transaction: gone rows and their neighbours.
      for (std::uint64_t i : {s.lo, s.lo + 1, s.hi - 1, s.hi, s.lo == 0 ? 0 : s.lo - 1}) {
        if (i >= s.rows) continue;
        EXPECT_EQ(take(w.get("t", bytes_of(key_of(i)))).has_value(), !removed_by(s, i)) << i;
      }
      ASSERT_OK(w.commit());
    }
    // The reader of the last commit still sees every row.
    EXPECT_EQ(take(before->open_table("t")).entry_count, s.rows);
    EXPECT_EQ(contents(*before, "t").size(), s.rows);
    before.reset();
    expect_sound(ranged, "after the commit");
    {
      ReadTxn a = ranged.m().begin_read();
      ReadTxn b = single.m().begin_read();
      const auto got = contents(a, "t");
      EXPECT_EQ(got, contents(b, "t"));
      EXPECT_EQ(got.size(), s.rows - expected);
      EXPECT_EQ(take(a.open_table("t")).entry_count, got.size());
      EXPECT_EQ(contents(a, "u"), contents(b, "u"));
      // The same tree shape as key-by-key deletion leaves.
      std::string problem;
      EXPECT_EQ(recompute_tree_digest(a, take(a.open_table("t")).root, problem),
                recompute_tree_digest(b, take(b.open_table("t")).root, problem));
      EXPECT_EQ(problem, "");
    }
    ASSERT_OK(ranged.reopen());
    expect_sound(ranged, "after reopening");
  }
}

// The held reader, the commit's pending-free rules and a reopen: pages the
// removal freed come back only once no reader can reach them.
TEST(RangeDelete, FreedLeavesFollowThePendingFreeRulesAcrossReopen) {
  TempDir dir;
  const RangeShape s{"middle", 6000, 100, 11, 1000, 5000, 1};
  TestDb db = TestDb::file(dir / "db");
  fill(db, s);
  std::optional<ReadTxn> held(db.m().begin_read());
  const std::uint64_t high_water = db.m().committed_state().high_water_mark;
  {
    WriteTxn w = take(db.m().begin_write());
    EXPECT_EQ(take(w.delete_range<StorageError>("t", bytes_of(key_of(s.lo)), classifier(s))), 4000u);
    // Removed whole leaves are not copied: the transaction allocated only
    // the two edited boundary leaves and the branches above them.
    EXPECT_LT(w.allocator().allocated().size(), 12u);
    ASSERT_OK(w.commit());
  }
  expect_sound(db, "after the commit, reader held");
  EXPECT_EQ(contents(*held, "t").size(), s.rows);
  held.reset();
  // Later commits reuse the freed pages instead of growing the file (each
  // round writes over a hundred new leaves; without reuse the file would
  // grow by several hundred pages).
  for (int round = 0; round < 3; ++round) {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t i = 0; i < 1300; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(s.lo + round * 1300 + i)), row_value(i, s.value_len, 0)));
    ASSERT_OK(w.commit());
  }
  EXPECT_LE(db.m().committed_state().high_water_mark, high_water + 100);
  expect_sound(db, "after reuse");
  ASSERT_OK(db.reopen());
  expect_sound(db, "after reopening");
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(take(r.open_table("t")).entry_count, s.rows - 4000 + 3900);
}

TEST(RangeDelete, SavepointAndRollbackUndoIt) {
  TempDir dir;
  const RangeShape s{"middle", 3000, 60, 9, 500, 2500, 1};
  TestDb db = TestDb::file(dir / "db");
  fill(db, s);
  ReadTxn r0 = db.m().begin_read();
  const auto original = contents(r0, "t");
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.delete_key("t", bytes_of(key_of(10))));  // a leaf this transaction already owns
    Savepoint sp = take(w.savepoint());
    EXPECT_EQ(take(w.delete_range<StorageError>("t", bytes_of(key_of(s.lo)), classifier(s))), 2000u);
    ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
    auto expected = original;
    expected.erase(10);
    EXPECT_EQ(contents(w, "t"), expected);
    EXPECT_EQ(take(w.table_entry_count("t")), s.rows - 1);
    // Again after the rollback, then dropped without a commit.
    EXPECT_EQ(take(w.delete_range<StorageError>("t", ByteView(), classifier(s))), 2000u);
  }
  EXPECT_EQ(contents(r0, "t"), original);
  ReadTxn r1 = db.m().begin_read();
  EXPECT_EQ(contents(r1, "t"), original);
  expect_sound(db, "after the dropped transaction");
}

// Whole leaves of the range that the transaction wrote before the savepoint:
// the rollback brings back the tree holding them, so their pages must
// survive the removal (they were dropped from the page map: reads past the
// end of the file, and a commit refused as tampered).
TEST(RangeDelete, RollbackKeepsLeavesWrittenBeforeTheSavepoint) {
  TempDir dir;
  const RangeShape s{"middle", 3000, 60, 9, 500, 2500, 1};
  TestDb db = TestDb::file(dir / "db");
  fill(db, s);
  auto expected = [&] {
    ReadTxn r = db.m().begin_read();
    return contents(r, "t");
  }();
  {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t i = s.lo; i < s.hi; i += 7) {
      ASSERT_OK(w.delete_key("t", bytes_of(key_of(i))));
      expected.erase(i);
    }
    Savepoint sp = take(w.savepoint());
    EXPECT_GT(take(w.delete_range<StorageError>("t", bytes_of(key_of(s.lo)), classifier(s))), 0u);
    ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
    EXPECT_EQ(contents(w, "t"), expected);
    ASSERT_OK(w.commit());
  }
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(contents(r, "t"), expected);
  }
  expect_sound(db, "after the commit");
  ASSERT_OK(db.reopen());
  expect_sound(db, "after reopening");
}

TEST(RangeDelete, StepErrorsPoisonOnlyOnceSomethingWasRemoved) {
  TestDb db = TestDb::memory();
  const RangeShape s{"middle", 3000, 60, 0, 0, 3000, 1};
  fill(db, s);
  WriteTxn w = take(db.m().begin_write());
  // Failing on the first key: nothing written, the transaction goes on.
  auto fail_first = [](ByteView) -> Result<Cell, StorageError> { return Err{StorageError::database_corrupted()}; };
  EXPECT_FALSE(w.delete_range<StorageError>("t", ByteView(), fail_first).ok());
  EXPECT_EQ(w.poison(), kHealthy);
  EXPECT_EQ(take(w.table_entry_count("t")), s.rows);
  // Failing in a later leaf: earlier leaves were changed already.
  auto fail_late = [](ByteView key) -> Result<Cell, StorageError> {
    if (number_of(key) == 400) return Err{StorageError::database_corrupted()};
    return Cell::Remove;
  };
  EXPECT_FALSE(w.delete_range<StorageError>("t", ByteView(), fail_late).ok());
  EXPECT_EQ(w.poison(), kPoisonFailed);
  EXPECT_FALSE(w.insert("t", bytes_of("k"), bytes_of("v")).ok());
}

TEST(RangeDelete, MissingTableIsAnErrorAndEmptyTableRemovesNothing) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  auto all = [](ByteView) -> Result<Cell, StorageError> { return Cell::Remove; };
  auto missing = w.delete_range<StorageError>("nope", ByteView(), all);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::TableNotFound);
  ASSERT_OK(w.create_table("t"));
  const std::uint64_t mutations = w.mutations();
  EXPECT_EQ(take(w.delete_range<StorageError>("t", ByteView(), all)), 0u);
  EXPECT_EQ(w.mutations(), mutations);
  ASSERT_OK(w.insert("t", bytes_of(key_of(1)), bytes_of("v")));
  EXPECT_EQ(take(w.delete_range<StorageError>("t", ByteView(), all)), 1u);
  EXPECT_EQ(take(w.table_entry_count("t")), 0u);
  ASSERT_OK(w.commit());
}

}  // namespace
}  // namespace viduvurar::testing_support
