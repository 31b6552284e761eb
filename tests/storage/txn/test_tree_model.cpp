// Random work on named tables checked against a model: long keys make deep
// trees with few separators per branch, so branch splits, root growth,
// emptied leaves, collapsed branches and uneven depths all happen, together
// with overflow values at the inline and page boundaries, insert-if-absent,
// nested savepoints (rolled back or released), dropped transactions and
// reopens. After every commit each tree is walked and its shape checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

using Model = std::map<std::string, std::map<std::uint64_t, std::string>>;

// Keys sort by their number (the order-preserving 16-byte prefix); the
// padding behind it makes most keys long, up to the 2048-byte limit.
std::string long_key(std::uint64_t i) {
  const std::size_t pad = (i * 733) % 5 == 0 ? 0 : std::min<std::size_t>(2032, 400 + (i * 7919) % 1700);
  return key_of(i) + std::string(pad, static_cast<char>('a' + i % 26));
}

// Table t0 has the long keys (deep trees), the others short ones (many cells per leaf).
std::string model_key(const std::string& table, std::uint64_t i) {
  return table == "t0" ? long_key(i) : key_of(i);
}

std::size_t value_size(std::mt19937_64& rng) {
  static const std::size_t boundaries[] = {0, 1920, 1921, 8092, 8093, 16184, 16185};
  switch (rng() % 6) {
    case 0: return boundaries[rng() % std::size(boundaries)];
    case 1: return 1921 + rng() % 30000;
    default: return rng() % 300;
  }
}

void expect_matches(TxnManager& m, const Model& model, const std::string& when) {
  ReadTxn r = m.begin_read();
  for (const auto& [table, rows] : model) {
    const TableEntry t = take(r.open_table(table));
    ASSERT_EQ(t.entry_count, rows.size()) << table << " " << when;
    ShapeCheck shape(r);
    shape.walk(t.root, std::nullopt, std::nullopt, 1, true);
    ASSERT_EQ(shape.fault, "") << table << " " << when;
    ASSERT_EQ(shape.entries, rows.size()) << table << " " << when;
    // The recorded depth sizes descents; it may exceed the deepest leaf after
    // deletes, never fall short of it.
    ASSERT_GE(t.depth, shape.max_depth) << table << " " << when;
    auto it = rows.begin();
    ASSERT_OK(r.for_each_from(table, {}, [&](ByteView k, ByteView v) {
      if (it == rows.end()) {
        ADD_FAILURE() << "extra key in " << table << " " << when;
        return ScanStep::Stop;
      }
      EXPECT_EQ(as_text(k), model_key(table, it->first)) << table << " " << when;
      EXPECT_EQ(as_text(v), it->second) << table << " " << when;
      ++it;
      return ScanStep::Continue;
    }));
    ASSERT_TRUE(it == rows.end()) << "scan of " << table << " stopped early " << when;
  }
}

// Sync mode "off" lets a commit whose tables kept their depths record them in
// the commit slot instead of the table directory, as long as they fit there;
// eight tables never fit.
struct ModelCase {
  SyncMode mode;
  unsigned tables;
};

class TreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TreeModel, RandomWorkKeepsContentsAndShape) {
  const ModelCase param = GetParam();
  TempDir dir;
  TestDb db = TestDb::file(dir / "model.db", param.mode, 32);
  std::mt19937_64 rng(20261214);
  Model model;
  std::size_t uneven = 0;
  for (int round = 0; round < 60; ++round) {
    WriteTxn w = take(db.m().begin_write());
    Model next = model;
    std::vector<std::pair<Savepoint, Model>> savepoints;
    const int ops = 50 + static_cast<int>(rng() % 250);
    for (int op = 0; op < ops; ++op) {
      std::string table = "t";
      table += std::to_string(rng() % 2 == 0 ? 0 : rng() % param.tables);
      if (!next.contains(table)) {
        ASSERT_OK(w.create_table(table));
        next[table];
      }
      auto& rows = next[table];
      // Keys cluster in a window that moves with the round, so ranges fill and empty.
      const std::uint64_t k = (round * 37 + rng() % 600) % 900;
      const std::string key = model_key(table, k);
      switch (rng() % 16) {
        case 0:
        case 1:
        case 2: {
          const bool had = rows.erase(k) == 1;
          ASSERT_EQ(take(w.delete_key(table, bytes_of(key))), had) << k;
          break;
        }
        case 3: {  // a run of deletes over neighbouring keys (the leaf cache)
          for (std::uint64_t j = k; j < std::min<std::uint64_t>(k + 40, 900); ++j) {
            const bool had = rows.erase(j) == 1;
            ASSERT_EQ(take(w.delete_key(table, bytes_of(model_key(table, j)))), had) << j;
          }
          break;
        }
        case 4: {
          const std::string v = value_of(k, value_size(rng), round * 1000 + op);
          const auto existing = take(w.insert_or_get(table, bytes_of(key), bytes_of(v)));
          if (auto found = rows.find(k); found != rows.end()) {
            ASSERT_TRUE(existing.has_value()) << k;
            ASSERT_EQ(text_of(*existing), found->second) << k;
          } else {
            ASSERT_FALSE(existing.has_value()) << k;
            rows[k] = v;
          }
          break;
        }
        case 5:
          if (savepoints.size() < 3) {
            savepoints.emplace_back(take(w.savepoint()), next);
          } else {
            savepoints.pop_back();  // released: its changes stay
          }
          break;
        case 6:
          if (!savepoints.empty()) {
            const std::size_t at = rng() % savepoints.size();
            next = savepoints[at].second;
            ASSERT_OK(w.rollback_to_savepoint(std::move(savepoints[at].first)));
            savepoints.resize(at);
          }
          break;
        case 7: {
          const auto got = take(w.get(table, bytes_of(key)));
          if (auto found = rows.find(k); found != rows.end()) {
            ASSERT_TRUE(got.has_value()) << k;
            ASSERT_EQ(text_of(*got), found->second) << k;
          } else {
            ASSERT_FALSE(got.has_value()) << k;
          }
          break;
        }
        default: {
          const std::string v = value_of(k, value_size(rng), round * 1000 + op);
          ASSERT_EQ(take(w.insert(table, bytes_of(key), bytes_of(v))), !rows.contains(k)) << k;
          rows[k] = v;
        }
      }
    }
    for (const auto& [table, rows] : next) ASSERT_EQ(take(w.table_entry_count(table)), rows.size()) << table;
    savepoints.clear();
    if (rng() % 8 == 0) continue;  // dropped without a commit
    ASSERT_OK(w.commit());
    model = std::move(next);
    expect_matches(db.m(), model, "after round " + std::to_string(round));
    {
      ReadTxn r = db.m().begin_read();
      for (const auto& [table, rows] : model) {
        ShapeCheck shape(r);
        shape.walk(take(r.open_table(table)).root, std::nullopt, std::nullopt, 1, true);
        if (shape.min_depth != shape.max_depth) ++uneven;
      }
    }
    ASSERT_EQ(check_page_accounting(db.m()), "") << "after round " << round;
    if (round % 10 == 9) {
      const IntegrityReport report = take(db.m().integrity_check());
      ASSERT_TRUE(report.ok()) << report.findings[0].message();
    }
    if (round % 15 == 14) {
      ASSERT_OK(db.reopen());
      expect_matches(db.m(), model, "after reopen " + std::to_string(round));
    }
  }
  // The work is meant to reach trees whose leaves sit at different depths.
  EXPECT_GT(uneven, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeModel,
                         ::testing::Values(ModelCase{SyncMode::Normal, 2}, ModelCase{SyncMode::Off, 2},
                                           ModelCase{SyncMode::Off, 8}));

}  // namespace
}  // namespace viduvurar::testing_support

namespace viduvurar::testing_support {
namespace {

// Sorted batches of inserts against the model: keys new and present (inline
// and overflow values replaced), values too large to stay inline, equal
// neighbours and now and then a key out of order, over short keys (many
// cells per leaf, the append split at the right edge) and long ones (deep
// trees, branch splits). Each batch must leave what inserting its pairs one
// by one leaves; every commit is checked for contents and shape.
TEST(TreeModelBatch, SortedBatchInsertKeepsContentsAndShape) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "batch.db", SyncMode::Off, 32);
  std::mt19937_64 rng(20261215);
  Model model;
  for (int round = 0; round < 40; ++round) {
    WriteTxn w = take(db.m().begin_write());
    Model next = model;
    for (const std::string table : {"t0", "t1"}) {
      if (!next.contains(table)) {
        ASSERT_OK(w.create_table(table));
        next[table];
      }
      auto& rows = next[table];
      // Holes first, so batches land between survivors.
      for (int d = static_cast<int>(rng() % 30); d-- > 0;) {
        const std::uint64_t k = rng() % 1200;
        ASSERT_EQ(take(w.delete_key(table, bytes_of(model_key(table, k)))), rows.erase(k) == 1);
      }
      // The window moves right over the rounds, so the right edge keeps growing.
      const std::uint64_t base = static_cast<std::uint64_t>(round) * 25;
      std::vector<std::uint64_t> ks(1 + rng() % 500);
      for (auto& k : ks) k = base + rng() % 700;
      std::sort(ks.begin(), ks.end());
      if (rng() % 4 == 0) std::swap(ks[rng() % ks.size()], ks[rng() % ks.size()]);
      std::vector<std::string> keys, values;
      std::uint64_t expect_new = 0;
      std::map<std::uint64_t, std::string> seen = rows;
      for (const std::uint64_t k : ks) {
        const std::size_t len = rng() % 20 == 0 ? 1921 + rng() % 9000 : rng() % 200;
        keys.push_back(model_key(table, k));
        values.push_back(value_of(k, len, round * 10000 + values.size()));
        if (!seen.contains(k)) ++expect_new;
        seen[k] = values.back();
      }
      std::vector<std::pair<ByteView, ByteView>> pairs;
      for (std::size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(bytes_of(keys[i]), bytes_of(values[i]));
      const std::uint64_t mutations = w.mutations();
      ASSERT_EQ(take(w.insert_sorted_batch(table, pairs)), expect_new) << table << " round " << round;
      EXPECT_EQ(w.mutations(), mutations + pairs.size());
      rows = std::move(seen);
      ASSERT_EQ(take(w.table_entry_count(table)), rows.size()) << table;
      // The transaction's own point reads see the batch.
      for (std::size_t i = 0; i < keys.size(); i += 37) {
        const auto got = take(w.get(table, bytes_of(keys[i])));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(text_of(*got), rows[ks[i]]);
      }
    }
    if (rng() % 8 == 0) continue;  // dropped without a commit
    ASSERT_OK(w.commit());
    model = std::move(next);
    expect_matches(db.m(), model, "after round " + std::to_string(round));
    ASSERT_EQ(check_page_accounting(db.m()), "") << "after round " << round;
    if (round % 10 == 9) {
      const IntegrityReport report = take(db.m().integrity_check());
      ASSERT_TRUE(report.ok()) << report.findings[0].message();
    }
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
