// The sorted bulk load against entry-by-entry inserts: the same entries
// loaded both ways must read back identically, pass the integrity check,
// account for every page, carry digests that match their contents, and keep
// working as an ordinary tree afterwards (inserts and deletes anywhere).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/bulk_load.hpp"

namespace viduvurar::testing_support {
namespace {

using Entries = std::map<std::string, std::string>;

// Keys in ascending order: `pad` bytes after the ordered prefix make them
// long (deep trees, few separators per branch).
std::string padded_key(std::uint64_t i, std::size_t pad) {
  return key_of(i) + std::string(pad, static_cast<char>('a' + i % 26));
}

struct LoadCase {
  const char* name;
  std::uint64_t count;
  std::size_t key_pad;  // 0: 16-byte keys; otherwise up to the 2048-byte limit
  std::size_t value_len;
  bool overflow_every_7th;  // some values past the inline limit
  unsigned fill_percent;
};

Entries make_entries(const LoadCase& c) {
  Entries e;
  for (std::uint64_t i = 0; i < c.count; ++i) {
    const std::size_t pad = c.key_pad == 0 ? 0 : std::min<std::size_t>(2032, c.key_pad + (i * 131) % 900);
    const std::size_t len = c.overflow_every_7th && i % 7 == 3 ? 1921 + (i * 977) % 20000 : c.value_len;
    e.emplace(padded_key(i * 3, pad), value_of(i, len));
  }
  return e;
}

Entries read_all(ReadTxn& r, std::string_view table) {
  Entries out;
  EXPECT_TRUE(r.for_each_from(table, {}, [&](ByteView k, ByteView v) {
                 out.emplace(std::string(as_text(k)), std::string(as_text(v)));
                 return ScanStep::Continue;
               }).ok());
  return out;
}

void expect_sound(TestDb& db, std::string_view table, const Entries& expected, const std::string& when) {
  ReadTxn r = db.m().begin_read();
  const TableEntry t = take(r.open_table(table));
  EXPECT_EQ(t.entry_count, expected.size()) << when;
  EXPECT_EQ(read_all(r, table), expected) << when;
  for (const auto& [k, v] : expected) {
    auto got = take(r.get(table, bytes_of(k)));
    ASSERT_TRUE(got.has_value()) << when;
    ASSERT_EQ(text_of(*got), v) << when;
  }
  // Keys between and around the stored ones are absent.
  for (std::uint64_t i = 0; i < 40; ++i)
    if (!expected.contains(key_of(i * 3 + 1))) {
      EXPECT_FALSE(take(r.get(table, bytes_of(key_of(i * 3 + 1)))).has_value()) << when;
    }
  std::string problem;
  recompute_tree_digest(r, t.root, problem);
  EXPECT_EQ(problem, "") << when;
  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_TRUE(report.ok()) << when << ": " << (report.ok() ? "" : report.findings.front().message());
  EXPECT_EQ(check_page_accounting(db.m()), "") << when;
}

class BulkLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(BulkLoad, MatchesEntryByEntryInsertsAndStaysAnOrdinaryTree) {
  const LoadCase c = GetParam();
  TempDir dir;
  TestDb db = TestDb::file(dir / "bulk.db", SyncMode::Full, 64);
  Entries entries = make_entries(c);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("bulk"));
    ASSERT_OK(w.create_table("each"));
    auto loader = take(BulkLoader::begin(w, "bulk", BulkLoadOptions{c.fill_percent}));
    ASSERT_TRUE(loader.has_value());
    for (const auto& [k, v] : entries) {
      ASSERT_TRUE(take(loader->append(bytes_of(k), bytes_of(v))));
      ASSERT_OK(w.insert("each", bytes_of(k), bytes_of(v)));
    }
    EXPECT_EQ(take(loader->finish()), entries.size());
    // Inside the transaction the loaded tree answers as the other one does.
    EXPECT_EQ(take(w.table_entry_count("bulk")), entries.size());
    for (std::uint64_t i = 0; i < c.count; i += 1 + c.count / 50) {
      const std::string k = padded_key(i * 3, 0);
      EXPECT_EQ(take(w.get("bulk", bytes_of(k))), take(w.get("each", bytes_of(k))));
    }
    ASSERT_OK(w.commit());
  }
  expect_sound(db, "bulk", entries, std::string(c.name) + " loaded");
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(read_all(r, "bulk"), read_all(r, "each"));
  }

  // Later writes anywhere: appends past the end (the cached right-most
  // path), inserts between loaded keys and deletes.
  std::mt19937_64 rng(c.count * 7 + c.key_pad);
  {
    WriteTxn w = take(db.m().begin_write());
    const std::uint64_t span = c.count * 3 + 30;
    for (int op = 0; op < 600; ++op) {
      const std::uint64_t i = rng() % span;
      const std::string k = padded_key(i, c.key_pad == 0 ? 0 : c.key_pad % 700);
      if (rng() % 3 == 0) {
        const bool had = entries.erase(k) == 1;
        ASSERT_EQ(take(w.delete_key("bulk", bytes_of(k))), had);
      } else {
        const std::string v = value_of(i, rng() % 4 == 0 ? 2500 : 20, op);
        ASSERT_OK(w.insert("bulk", bytes_of(k), bytes_of(v)));
        entries[k] = v;
      }
    }
    for (std::uint64_t i = span; i < span + 300; ++i) {
      const std::string k = padded_key(i, 0);
      ASSERT_OK(w.insert("bulk", bytes_of(k), bytes_of(value_of(i))));
      entries[k] = value_of(i);
    }
    ASSERT_OK(w.commit());
  }
  expect_sound(db, "bulk", entries, std::string(c.name) + " after later writes");
  ASSERT_OK(db.reopen());
  expect_sound(db, "bulk", entries, std::string(c.name) + " reopened");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BulkLoad,
    ::testing::Values(LoadCase{"one_entry", 1, 0, 10, false, 90},
                      LoadCase{"one_leaf_full", 300, 0, 10, false, 100},
                      LoadCase{"short_keys_three_levels", 60000, 0, 12, false, 90},
                      LoadCase{"long_keys_deep", 1500, 600, 8, false, 90},
                      LoadCase{"long_keys_full_pages", 1500, 1200, 0, false, 100},
                      LoadCase{"sparse_pages", 2000, 0, 40, false, 10},
                      LoadCase{"overflow_values", 900, 0, 1920, true, 90}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// Every branch level needs two children per branch: level sizes that leave
// one child over for the last branch are the edge. A run of counts crosses
// several such sizes with the largest keys (three separators per branch).
TEST(BulkLoadEdges, EveryLevelSizeGivesBranchesWithSeparators) {
  TestDb db = TestDb::memory(SyncMode::Full, 64);
  for (std::uint64_t n = 2; n < 60; n += 3) {
    std::string table = "t";
    table += std::to_string(n);
    Entries entries;
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table(table));
    auto loader = take(BulkLoader::begin(w, table, BulkLoadOptions{100}));
    ASSERT_TRUE(loader.has_value());
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string k = padded_key(i, 2032);
      const std::string v = value_of(i, 1900);
      ASSERT_TRUE(take(loader->append(bytes_of(k), bytes_of(v))));
      entries.emplace(k, v);
    }
    ASSERT_OK(loader->finish());
    ASSERT_OK(w.commit());
    expect_sound(db, table, entries, table);
  }
}

TEST(BulkLoadEdges, RefusesTreesWithCellsAndRepeatedKeys) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("full"));
  ASSERT_OK(w.insert("full", bytes_of("a"), bytes_of("1")));
  EXPECT_FALSE(take(BulkLoader::begin(w, "full")).has_value());
  EXPECT_ERR(BulkLoader::begin(w, "missing"), TableNotFound);

  ASSERT_OK(w.create_table("t"));
  auto loader = take(BulkLoader::begin(w, "t"));
  ASSERT_TRUE(loader.has_value());
  ASSERT_TRUE(take(loader->append(bytes_of("a"), bytes_of("1"))));
  EXPECT_FALSE(take(loader->append(bytes_of("a"), bytes_of("2"))));  // nothing written
  ASSERT_TRUE(take(loader->append(bytes_of("b"), bytes_of("3"))));
  EXPECT_ERR(loader->append(bytes_of(std::string(2049, 'z')), bytes_of("v")), KeyTooLarge);
  EXPECT_EQ(take(loader->finish()), 2u);
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of("a")))), "1");
  ASSERT_OK(w.commit());
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

// A load abandoned or cancelled midway is undone by the savepoint taken
// before it: no entry, no leaked page, and the tree takes a new load.
TEST(BulkLoadEdges, SavepointRollbackUndoesAnUnfinishedOrCancelledLoad) {
  TestDb db = TestDb::memory(SyncMode::Full, 64);
  {
    WriteTxn c = take(db.m().begin_write());
    ASSERT_OK(c.create_table("t"));
    ASSERT_OK(c.commit());
  }
  WriteTxn w = take(db.m().begin_write());
  {
    Savepoint sp = take(w.savepoint());
    auto loader = take(BulkLoader::begin(w, "t"));
    for (std::uint64_t i = 0; i < 5000; ++i)
      ASSERT_TRUE(take(loader->append(bytes_of(key_of(i)), bytes_of(value_of(i)))));
    // abandoned without finish
    ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
  }
  {
    Savepoint sp = take(w.savepoint());
    auto token = std::make_shared<CancelToken>();
    w.set_cancel(token);
    auto loader = take(BulkLoader::begin(w, "t"));
    std::optional<StorageError> failure;
    for (std::uint64_t i = 0; i < 5000 && !failure; ++i) {
      if (i == 3000) token->cancel();
      auto r = loader->append(bytes_of(key_of(i)), bytes_of(value_of(i)));
      if (!r.ok()) failure = std::move(r).error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), StorageError::Kind::Interrupted);
    EXPECT_FALSE(loader->finish().ok());
    w.set_cancel(nullptr);
    ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
  }
  EXPECT_EQ(take(w.table_entry_count("t")), 0u);
  Entries entries;
  {
    auto loader = take(BulkLoader::begin(w, "t"));
    ASSERT_TRUE(loader.has_value());
    for (std::uint64_t i = 0; i < 4000; i += 2) {
      ASSERT_TRUE(take(loader->append(bytes_of(key_of(i)), bytes_of(value_of(i, 50)))));
      entries.emplace(key_of(i), value_of(i, 50));
    }
    ASSERT_OK(loader->finish());
  }
  ASSERT_OK(w.commit());
  expect_sound(db, "t", entries, "after the rolled-back loads");
}

// A loaded tree rolled back as a whole (the transaction dropped) leaves the
// committed state and nothing allocated.
TEST(BulkLoadEdges, DroppedTransactionLeavesTheCommittedState) {
  TestDb db = TestDb::memory(SyncMode::Full, 64);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    auto loader = take(BulkLoader::begin(w, "t"));
    for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_OK(loader->append(bytes_of(key_of(i)), bytes_of(value_of(i))));
    ASSERT_OK(loader->finish());
  }
  expect_sound(db, "t", {}, "dropped");
}

}  // namespace
}  // namespace viduvurar::testing_support
