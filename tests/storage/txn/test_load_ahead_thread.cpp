// The loader thread of a scan: a posted batch loads exactly what the
// buffer pool's batch load gives, whichever side (the thread or the owner
// settling it) takes its groups; a dropped batch leaves nothing behind; the
// pages overflow pages link to come along when asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "storage/page/leaf_node.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/load_ahead_thread.hpp"

namespace viduvurar::testing_support {
namespace {

// A file database (a cache far smaller than the table, so loads miss)
// holding table "t": 150 values of one overflow page and 30 of seven.
class LoadAheadThreadTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestDb db = TestDb::file(dir / "db", SyncMode::Full, 16);
  std::vector<PageId> firsts;      // first overflow pages of the values, in key order
  std::vector<PageId> long_firsts;  // those of the seven-page values

  void SetUp() override {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 180; ++i) {
      std::vector<std::uint8_t> value(i % 6 == 5 ? 50000 : 5000, static_cast<std::uint8_t>(i));
      ASSERT_OK(w.insert("t", bytes_of(key_of(static_cast<std::uint64_t>(i))), value));
    }
    ASSERT_OK(w.commit());
    ASSERT_OK(db.reopen());
    ReadTxn r = db.m().begin_read();
    for (const SharedPage& page : take(r.collect_tree_pages("t"))) {
      const ConstPageSpan b = page->span();
      if (Page::page_type(b) != static_cast<std::uint16_t>(PageType::Leaf)) continue;
      for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
        const LeafCell cell = leaf_cell_at(b, i);
        if (cell.value_type != ValueType::Overflow) continue;
        firsts.push_back(load_le32(cell.value.data()));
        if (load_le32(cell.value.data() + 4) > 20000) long_firsts.push_back(firsts.back());
      }
    }
    ASSERT_EQ(firsts.size(), 180u);
  }
  void TearDown() override { LoadAheadThread::set_disabled(false); }

  // The page the one-page load gives, or null where it fails.
  SharedPage alone(PageId id) {
    auto one = load_page_from_file(db.m().io(), db.m().page_keys(), id);
    return one.ok() ? std::move(one).value() : nullptr;
  }
  void expect_same(const SharedPage& got, PageId id) {
    const SharedPage want = alone(id);
    ASSERT_EQ(bool(got), bool(want)) << "page " << id;
    if (got) {
      EXPECT_EQ(std::memcmp(got->body.data(), want->body.data(), kPageBodySize), 0) << "page " << id;
    }
  }
};

// Batches of every size up to the most a batch names, some ids past the
// end of the file among them, settled at once (the owner takes most
// groups), after a pause (the thread took them all), or dropped: every
// settled batch has one entry per id, in order, as the one-page load gives.
TEST_F(LoadAheadThreadTest, EverySettledBatchHoldsWhatTheOnePageLoadGives) {
  LoadAheadThread loader;
  std::mt19937 rng(20261218);
  LoadAheadThread::Held out;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<PageId> ids(1 + rng() % LoadAheadThread::kMaxIds);
    for (PageId& id : ids) id = rng() % 11 == 0 ? 5'000'000 + rng() % 1000 : firsts[rng() % firsts.size()];
    loader.post(db.m().pool(), ids, false, db.m().committed_state().high_water_mark, round);
    ASSERT_TRUE(loader.posted());
    EXPECT_EQ(loader.tag(), static_cast<std::uint64_t>(round));
    switch (round % 3) {
      case 0: break;
      case 1: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400)); break;
      case 2:
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
        loader.abandon();
        EXPECT_FALSE(loader.posted());
        continue;
    }
    loader.settle(out);
    EXPECT_FALSE(loader.posted());
    ASSERT_EQ(out.size(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(out[k].first, ids[k]);
      expect_same(out[k].second, ids[k]);
    }
  }
  // A batch left posted is dropped by the destructor.
  loader.post(db.m().pool(), firsts, false, db.m().committed_state().high_water_mark, 0);
}

// With links followed, a batch of first pages brings the rest of each
// chain, every page as the one-page load gives it, whether the owner
// settles at once or after the thread has loaded it.
TEST_F(LoadAheadThreadTest, ChainsComeAlongWhenLinksAreFollowed) {
  ASSERT_GE(long_firsts.size(), 4u);
  const std::vector<PageId> ids(long_firsts.begin(), long_firsts.begin() + 4);
  for (bool wait : {false, true}) {
    LoadAheadThread loader;
    loader.post(db.m().pool(), ids, true, db.m().committed_state().high_water_mark, 0);
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    LoadAheadThread::Held out;
    loader.settle(out);
    std::set<PageId> held;
    for (const auto& [id, page] : out) {
      EXPECT_TRUE(held.insert(id).second) << "page " << id << " twice";
      expect_same(page, id);
    }
    // Four chains of seven pages, one group: every page of each, in its level order.
    static_assert(LoadAheadThread::kGroup >= 4 && LoadAheadThread::kGroupMaxPages >= 28);
    EXPECT_EQ(out.size(), 28u);
    std::map<PageId, PageId> links;
    for (const auto& [id, page] : out) links[id] = Page::link(page->span());
    for (PageId first : ids) {
      std::size_t pages = 0;
      for (PageId at = first; at != 0 && links.count(at); at = links[at]) ++pages;
      EXPECT_EQ(pages, 7u) << "the chain from " << first;
    }
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
