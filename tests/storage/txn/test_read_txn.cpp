#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

// A tree of several leaves built with the tree operations over a bare page map.
class CursorTree : public ::testing::Test {
 protected:
  PageMap pages;
  PageAllocator alloc{FreeList(), 1};
  TreeState state = TreeState::at(0, 1, 0);
  TreePages tp{pages, alloc, 5};

  void SetUp() override {
    SharedPage root = new_page();
    Page::init_into(root->span(), 0, PageType::Leaf, 5);
    pages.insert_or_assign(0, std::move(root));
  }
  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string k = key_of(i * 10);
      if (!take(btree::try_append(state, tp, bytes_of(k), ValueType::Inline, bytes_of(value_of(i, 200))))) {
        LeafLocation loc = take(path_to_leaf(pages, state.root, state.depth, bytes_of(k)));
        take(btree::put_at_leaf(state, tp, bytes_of(k), ValueType::Inline, bytes_of(value_of(i, 200)),
                                std::move(loc.path), loc.leaf, {}));
      }
    }
  }
  std::optional<std::string> key_at(const Cursor& c) {
    if (!c.on_cell) return std::nullopt;
    return std::string(as_text(leaf_cell_at(page_map_get(pages, c.leaf)->span(), c.index).key));
  }
};

TEST_F(CursorTree, SeekAndNextWalkTheKeysInOrder) {
  MapPageSource source{pages};
  Cursor empty = take(Cursor::seek(source, state.root, bytes_of("")));
  EXPECT_FALSE(empty.on_cell);

  fill(300);
  ASSERT_GE(state.depth, 2u);
  const ConstPageSpan first_leaf =
      page_map_get(pages, take(path_to_leaf(pages, state.root, state.depth, {})).leaf)->span();
  const std::size_t n0 = Page::cell_count(first_leaf);
  struct Case {
    std::string key;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"", key_of(0)},
      {key_of(100), key_of(100)},
      {key_of(101), key_of(110)},
      // past the last cell of the first leaf, before the next leaf's first key
      {key_of((n0 - 1) * 10 + 5), key_of(n0 * 10)},
      {key_of(2990), key_of(2990)},
      {key_of(2991), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_at(take(Cursor::seek(source, state.root, bytes_of(c.key)))), c.expect);

  Cursor c = take(Cursor::seek(source, state.root, {}));
  int seen = 1;
  while (take(c.next(source))) {
    ASSERT_EQ(key_at(c), key_of(seen * 10));
    ++seen;
  }
  EXPECT_EQ(seen, 300);
  EXPECT_FALSE(take(c.next(source)));
  EXPECT_FALSE(take(c.next_leaf(source)));
}

TEST_F(CursorTree, CyclesAndForeignPagesAreRefused) {
  fill(300);
  MapPageSource source{pages};
  const PageId root = state.root;
  // A child pointer back to the root: the descent meets a page already on its path.
  {
    TreePages tp2{pages, alloc, 5};
    PageSpan body = tp2.mut(root);
    const PageId saved = branch_child_at(body, 0);
    branch_set_child_at(body, 0, root);
    auto r = Cursor::seek(source, root, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::DatabaseCorrupted);
    branch_set_child_at(body, 0, saved);
  }
  // A child pointer to an overflow page.
  SharedPage overflow = new_page();
  Page::init_into(overflow->span(), 999, PageType::Overflow, 5);
  pages.insert_or_assign(999, std::move(overflow));
  PageSpan body = tp.mut(root);
  branch_set_child_at(body, 0, 999);
  auto r = Cursor::seek(source, root, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid page type 3 on page page:999");
  // A page missing from the map.
  branch_set_child_at(body, 0, 777);
  EXPECT_ERR(Cursor::seek(source, root, {}), PageOutOfBounds);
}

// One read view's ordered reads, one after another and one inside another's
// visitor, over trees of different depths: each read stands on its own
// branch path (a view hands the last read's path storage to the next), so
// every read gives the entries from its start key on, in order.
TEST(ReadTxnCursorReads, RepeatedAndNestedReadsOverTreesOfEveryDepth) {
  TestDb db = TestDb::memory();
  const std::map<std::string, int> sizes = {{"deep", 3000}, {"mid", 300}, {"one", 5}};
  std::map<std::string, std::vector<std::string>> keys;
  {
    WriteTxn w = take(db.m().begin_write());
    for (const auto& [name, n] : sizes) {
      ASSERT_OK(w.create_table(name));
      for (int i = 0; i < n; ++i) {
        keys[name].push_back(key_of(i * 10));
        ASSERT_OK(w.insert(name, bytes_of(key_of(i * 10)), bytes_of(value_of(i, 100))));
      }
    }
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  // Up to `limit` keys from `start` on, read by for_each_from.
  const auto read = [&](const std::string& table, const std::string& start, std::size_t limit) {
    std::vector<std::string> got;
    const auto walked = r.for_each_from(table, bytes_of(start), [&](ByteView k, ByteView) {
      got.emplace_back(as_text(k));
      return got.size() < limit ? ScanStep::Continue : ScanStep::Stop;
    });
    EXPECT_TRUE(walked.ok()) << walked.error().message();
    return got;
  };
  const auto expected = [&](const std::string& table, const std::string& start, std::size_t limit) {
    const std::vector<std::string>& all = keys[table];
    auto from = std::lower_bound(all.begin(), all.end(), start);
    const std::size_t n = std::min<std::size_t>(limit, static_cast<std::size_t>(all.end() - from));
    return std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    std::string table;
    std::string start;
    std::size_t limit;
  };
  // Deep and shallow trees taking turns, so each read inherits a path of
  // another length; reads long enough to cross leaves.
  const std::vector<Case> cases = {
      {"deep", "", 400},          {"one", "", 10},           {"deep", key_of(12345), 300},
      {"mid", key_of(1505), 120}, {"deep", key_of(29990), 5}, {"deep", key_of(29991), 5},
      {"one", key_of(25), 10},    {"deep", key_of(7777), 2000}, {"mid", "", 400},
      {"deep", key_of(100), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read(c.table, c.start, c.limit), expected(c.table, c.start, c.limit)) << c.table << " from " << c.start;

  // A read nested in the visitor of another, every 97th entry, itself
  // crossing leaves: the outer read goes on in order to the end.
  std::vector<std::string> outer;
  std::size_t nested = 0;
  ASSERT_OK(r.for_each_from("deep", bytes_of(key_of(5000)), [&](ByteView k, ByteView) {
    outer.emplace_back(as_text(k));
    if (outer.size() % 97 == 0) {
      const std::string from = key_of(outer.size() * 7);
      EXPECT_EQ(read("deep", from, 150), expected("deep", from, 150));
      EXPECT_EQ(read("mid", from, 50), expected("mid", from, 50));
      ++nested;
    }
    return ScanStep::Continue;
  }));
  EXPECT_EQ(outer, expected("deep", key_of(5000), 3000));
  EXPECT_GT(nested, 10u);
}

TEST(ScanTally, PublishesOnceAtTheEnd) {
  std::atomic<std::uint64_t> total{10};
  auto a = std::make_shared<ReadCounter>(0);
  auto b = std::make_shared<ReadCounter>(1);
  {
    ScanTally t({a, b}, total);
    for (int i = 0; i < 5; ++i) t.count();
    EXPECT_EQ(total.load(), 10u);
  }
  EXPECT_EQ(total.load(), 15u);
  EXPECT_EQ(a->load(), 5u);
  EXPECT_EQ(b->load(), 6u);
  { ScanTally none({a}, total); }
  EXPECT_EQ(total.load(), 15u);
}

TEST(ReadBudget, ChargesAndRefusals) {
  ReadBudget budget(1000, 100);
  ASSERT_OK(budget.try_charge(100));
  auto over = budget.try_charge(101);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "read materialization budget exceeded: value is 101 bytes, per-value limit is 100 bytes, 900 "
            "bytes remain");
  EXPECT_EQ(budget.remaining(), 900u);

  ReadBudget exact(100, 1000);
  ASSERT_OK(exact.try_charge(100));
  EXPECT_ERR(exact.try_charge(1), ReadBudgetExceeded);
  ASSERT_OK(exact.try_charge(0));

  // Two threads charging 600 of 1000: exactly one succeeds.
  for (int round = 0; round < 50; ++round) {
    ReadBudget shared(1000, 1000);
    std::atomic<int> ok{0};
    std::thread t1([&] { ok += shared.try_charge(600).ok(); });
    std::thread t2([&] { ok += shared.try_charge(600).ok(); });
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(shared.remaining(), 400u);
  }
}

std::uint64_t scan_all(ReadTxn& r, std::string_view table) {
  std::uint64_t n = 0;
  EXPECT_TRUE(r.for_each_from(table, {}, [&](ByteView, ByteView) {
                 ++n;
                 return ScanStep::Continue;
               }).ok());
  return n;
}

TEST(ReadCounters, ScopesPerThreadAndManager) {
  TestDb db = TestDb::memory();
  TestDb other = TestDb::memory();
  for (TestDb* d : {&db, &other}) {
    WriteTxn w = take(d->m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 7; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  const std::uint64_t before = db.m().entries_read().load();
  {
    ReadCounterScope outer = push_read_counter(db.m().manager_id());
    ReadCounterScope inner = push_read_counter(db.m().manager_id());
    ReadCounterScope foreign = push_read_counter(other.m().manager_id());
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(scan_all(r, "t"), 7u);
    EXPECT_EQ(outer.value(), 7u);
    EXPECT_EQ(inner.value(), 7u);
    EXPECT_EQ(foreign.value(), 0u);
    EXPECT_EQ(db.m().entries_read().load(), before + 7);

    // A transaction begun while a counter is scoped counts into it from another thread...
    std::thread([&] { EXPECT_EQ(scan_all(r, "t"), 7u); }).join();
    EXPECT_EQ(outer.value(), 14u);
    // ...and the same counter scoped here too is counted once.
    EXPECT_EQ(r.attach_read_counters().size(), 2u);
  }
  // Once the scope is gone, that transaction's scans count into the manager only.
  ReadTxn later = db.m().begin_read();
  std::optional<ReadCounterScope> scope(push_read_counter(db.m().manager_id()));
  ReadTxn captured = db.m().begin_read();
  const ReadCounterWeak counter = scope->counter();
  scope.reset();
  EXPECT_TRUE(counter.expired());
  std::thread([&] { scan_all(captured, "t"); }).join();
  EXPECT_TRUE(captured.attach_read_counters().empty());
  pop_read_counter(std::make_shared<ReadCounter>(0), db.m().manager_id());  // not scoped: nothing happens
}

// A table with a tombstone, an inline value above a budget's per-value limit
// and an overflow value.
class ReadScans : public ::testing::Test {
 protected:
  TestDb db = TestDb::memory();
  void SetUp() override {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 2000; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 50))));
    ASSERT_OK(w.insert("t", bytes_of(key_of(5000)), bytes_of(value_of(1, 20000))));
    // Plant a tombstone for key 7.
    TreeState& s = *w.find_table_state("t");
    LeafLocation loc = take(w.locate(s.root, bytes_of(key_of(7))));
    TreePages tp = w.tree_pages();
    ASSERT_OK(btree::put_at_leaf(s, tp, bytes_of(key_of(7)), ValueType::Tombstone, {}, std::move(loc.path),
                                 loc.leaf, {}));
    EXPECT_FALSE(take(w.get("t", bytes_of(key_of(7)))).has_value());
    ASSERT_OK(w.commit());
  }
};

TEST_F(ReadScans, TombstonesAreCountedButNotShown) {
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(take(r.open_table("t")).entry_count, 2000u);
  EXPECT_FALSE(take(r.get("t", bytes_of(key_of(7)))).has_value());
  const std::uint64_t before = db.m().entries_read().load();
  std::vector<std::string> walked;
  ASSERT_OK(r.walk_entries("t", [&](ByteView k, ByteView) {
    walked.emplace_back(as_text(k));
    return ScanStep::Continue;
  }));
  EXPECT_EQ(walked.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  EXPECT_EQ(std::find(walked.begin(), walked.end(), key_of(7)), walked.end());
  EXPECT_EQ(db.m().entries_read().load(), before + 2001);
  EXPECT_EQ(scan_all(r, "t"), 2000u);
  // A visitor that stops at once: one entry counted.
  const std::uint64_t mid = db.m().entries_read().load();
  ASSERT_OK(r.for_each_from("t", {}, [](ByteView, ByteView) { return ScanStep::Stop; }));
  EXPECT_EQ(db.m().entries_read().load(), mid + 1);
}

TEST_F(ReadScans, BudgetsAndCancellation) {
  ReadTxn r = db.m().begin_read();
  r.swap_budget(std::make_shared<ReadBudget>(1 << 20, 49));
  auto refused = r.for_each_from("t", {}, [](ByteView, ByteView) { return ScanStep::Continue; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "read materialization budget exceeded: value is 50 bytes, per-value limit is 49 bytes, 1048576 "
            "bytes remain");
  r.swap_budget(std::make_shared<ReadBudget>(1000, 100000));
  EXPECT_ERR(r.get("t", bytes_of(key_of(5000))), ReadBudgetExceeded);  // the chain's length is charged first
  r.swap_budget(nullptr);
  EXPECT_EQ(text_of(*take(r.get("t", bytes_of(key_of(5000))))), value_of(1, 20000));

  auto token = std::make_shared<CancelToken>();
  r.set_cancel(token);
  int visited = 0;
  auto cut = r.for_each_from("t", {}, [&](ByteView, ByteView) {
    if (++visited == 10) token->cancel();
    return ScanStep::Continue;
  });
  EXPECT_ERR(std::move(cut), Interrupted);
  EXPECT_EQ(visited, 10);
  EXPECT_ERR(r.open_table("t"), Interrupted);
  EXPECT_ERR(r.walk_entries("t", [](ByteView, ByteView) { return ScanStep::Continue; }), Interrupted);
}

TEST_F(ReadScans, WalksReadCachedLeavesAhead) {
  ReadTxn r = db.m().begin_read();
  const std::vector<SharedPage> leaves = take(r.collect_tree_pages("t"));
  ASSERT_GT(leaves.size(), 10u);
  std::vector<PageId> ids;
  for (const SharedPage& p : leaves) ids.push_back(Page::page_id(p->span()));
  ReadTxn fresh = db.m().begin_read();  // an empty page map: pages come from the pool
  SnapshotPageSource source(fresh);
  std::vector<PageId> upcoming(ids.rbegin(), ids.rend() - 1);  // the next leaf last
  ASSERT_OK(source.fetch_page(ids[0], upcoming));
  EXPECT_EQ(source.ahead_count(), std::min<std::size_t>(31, upcoming.size()));
  upcoming.pop_back();
  SharedPage next = take(source.fetch_page(ids[1], upcoming));
  EXPECT_EQ(Page::page_id(next->span()), ids[1]);
  // Asking for a page other than the next one drops everything fetched ahead.
  ASSERT_OK(source.fetch_page(take(fresh.open_table("t")).root, upcoming));
  EXPECT_EQ(source.ahead_count(), 0u);
}

// Scans read one overflow value after another into one buffer: a longer
// value before a shorter one, a value of exactly one page and one byte more,
// and one large enough to be given back after its entry must each come out
// whole and alone, in both scan forms.
TEST(ReadScanOverflow, ValuesOfMixedLengthsComeOutWholeInEveryScanForm) {
  TestDb db = TestDb::memory();
  const std::vector<std::size_t> lengths = {20000, 9000, 30000, 100, 8093, 8092, 3 << 20, 5000, 1};
  std::map<std::string, std::string> want;
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const std::string k = key_of(static_cast<int>(i));
      want[k] = value_of(static_cast<int>(i), lengths[i]);
      ASSERT_OK(w.insert("t", bytes_of(k), bytes_of(want[k])));
    }
    ASSERT_OK(w.commit());
  }
  auto collect = [](std::map<std::string, std::string>& got) {
    return [&got](ByteView k, ByteView v) {
      got[std::string(as_text(k))] = std::string(as_text(v));
      return ScanStep::Continue;
    };
  };
  ReadTxn r = db.m().begin_read();
  std::map<std::string, std::string> walked, cursored;
  ASSERT_OK(r.walk_entries("t", collect(walked)));
  ASSERT_OK(r.for_each_from("t", {}, collect(cursored)));
  EXPECT_EQ(walked, want);
  EXPECT_EQ(cursored, want);
  // A cancelled scan leaves the next one unharmed.
  auto token = std::make_shared<CancelToken>();
  r.set_cancel(token);
  int seen = 0;
  EXPECT_ERR(r.walk_entries("t",
                            [&](ByteView, ByteView) {
                              if (++seen == 2) token->cancel();
                              return ScanStep::Continue;
                            }),
             Interrupted);
  r.set_cancel(nullptr);
  walked.clear();
  ASSERT_OK(r.walk_entries("t", collect(walked)));
  EXPECT_EQ(walked, want);
}

TEST_F(ReadScans, CatalogScanAndTableRoots) {
  ReadTxn r = db.m().begin_read();
  const auto [root, stamp] = *take(r.table_root("t"));
  EXPECT_EQ(stamp, r.snapshot_txn());
  EXPECT_FALSE(take(r.table_root("absent")).has_value());
  EXPECT_ERR(r.get("absent", bytes_of("k")), TableNotFound);

  const std::uint64_t before = db.m().entries_read().load();
  int calls = 0;
  auto stopped = r.load_catalog_scan("t", [&](ByteView, ByteView) -> Result<ScanStep, StorageError> {
    if (++calls == 3) return Err{StorageError::sync("visitor failed")};
    return ScanStep::Continue;
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "sync error: visitor failed");
  EXPECT_EQ(db.m().entries_read().load(), before + 3);

  // A commit that rewrites the root gives it a new stamp.
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.insert("t", bytes_of(key_of(1)), bytes_of("changed")));
    ASSERT_OK(w.commit());
  }
  ReadTxn after = db.m().begin_read();
  EXPECT_GT(take(after.table_root("t"))->second, stamp);
  EXPECT_EQ(take(r.table_root("t"))->first, root);
}

TEST(ReadTxnPages, BoundsIdentityAndVerifiedReads) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 500; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 90))));
    ASSERT_OK(w.commit());
  }
  const CommitSlot s = db.m().committed_state();
  ReadTxn r = db.m().begin_read();
  EXPECT_ERR(r.load_page(s.high_water_mark), PageOutOfBounds);
  const VerifiedReadContext ctx{db.m(), s.txn_id, s.high_water_mark, nullptr};
  const PageId leaf = Page::page_id(take(r.collect_tree_pages("t")).front()->span());
  ASSERT_OK(read_page_verified(ctx, leaf));
  EXPECT_ERR(read_page_verified(ctx, s.high_water_mark), PageOutOfBounds);

  // A plaintext checksum that does not match: ChecksumMismatch for that page.
  tamper_page(db.store(), db.keys(), leaf, [](PageSpan body) {
    body[kPageHeaderSize + 100] ^= 1;
    return false;
  });
  auto bad = read_page_verified(ctx, leaf);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            fmt::format("page checksum mismatch on page page:{} (post-decrypt integrity failure)", leaf));
  // A changed ciphertext byte: the tag fails.
  std::uint8_t byte = 0;
  ASSERT_OK(db.store().read_at(page_frame_offset(leaf) + 40, std::span(&byte, 1)));
  byte ^= 1;
  ASSERT_OK(db.store().write_at(page_frame_offset(leaf) + 40, std::span(&byte, 1)));
  EXPECT_ERR(read_page_verified(ctx, leaf), PageTampered);
  // A page that claims a newer transaction than the snapshot: refused by identity.
  const PageId other = Page::page_id(take(r.collect_tree_pages("t")).back()->span());
  tamper_page(db.store(), db.keys(), other, [&](PageSpan body) {
    Page::set_txn_id(body, s.txn_id + 5);
    return true;
  });
  EXPECT_ERR(read_page_verified(ctx, other), DatabaseCorrupted);
}

TEST(WriteCursor, SeesTheTransactionsOwnPages) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 1000; i += 2)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 60))));
    ASSERT_OK(w.commit());
  }
  WriteTxn w = take(db.m().begin_write());
  for (int i = 1; i < 1000; i += 4) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of("new")));
  const std::size_t mapped = w.pages().size();
  WriteCursorSource source(w);
  Cursor c = take(Cursor::seek(source, w.find_table_state("t")->root, {}));
  int n = c.on_cell ? 1 : 0;
  while (take(c.next(source))) ++n;
  EXPECT_EQ(n, 500 + 250);
  EXPECT_EQ(w.pages().size(), mapped);  // the scan did not grow the transaction's page map
}

// A walk inside the write transaction lets go of every leaf (and overflow
// page) it has passed: what it holds stays within the path under its cursor
// however large the table, so a walk of a table larger than memory runs in
// bounded memory. The walk still sees every entry, its own writes included.
TEST(WriteCursor, HoldsOnlyThePathUnderTheCursor) {
  TestDb db = TestDb::memory();
  constexpr int kRows = 6000;
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < kRows; ++i) {
      // Every 50th value spills into an overflow chain.
      const std::size_t size = i % 50 == 0 ? 9000 : 120;
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, size))));
    }
    ASSERT_OK(w.commit());
  }
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.insert("t", bytes_of(key_of(kRows)), bytes_of("new")));
  WriteCursorSource source(w);
  std::atomic<std::uint64_t> entries{0};
  ScanTally tally({}, entries);
  std::size_t most = 0;
  std::uint64_t seen = 0;
  auto visit = [&](ByteView, ByteView) {
    most = std::max(most, source.held());
    ++seen;
    return ScanStep::Continue;
  };
  ASSERT_OK((cursor_scan<StorageError, ScanPoll::PerEntry>(source, w.find_table_state("t")->root, ByteView(),
                                                           w.cancel(), w.budget(), tally, visit)));
  EXPECT_EQ(seen, std::uint64_t{kRows + 1});
  // A leaf, its overflow pages and the branches above it; the table has
  // hundreds of leaves.
  EXPECT_LE(most, 12u);
  EXPECT_EQ(take(w.table_entry_count("t")), std::uint64_t{kRows + 1});
  seen = 0;
  ASSERT_OK(w.for_each_from("t", ByteView(), [&](ByteView, ByteView) {
    ++seen;
    return ScanStep::Continue;
  }));
  EXPECT_EQ(seen, std::uint64_t{kRows + 1});
}

TEST(NamedTables, ListingFollowsTheDirectoryWalk) {
  TestDb db = TestDb::memory();
  // Names long enough that the directory needs two leaves.
  std::vector<std::string> names;
  for (char c : {'a', 'b', 'c', 'd'}) names.push_back(std::string(2030, c));
  {
    WriteTxn w = take(db.m().begin_write());
    for (const std::string& n : names) ASSERT_OK(w.create_table(n));
    ASSERT_OK(w.commit());
  }
  std::vector<char> order;
  for (const NamedTableInfo& t : take(db.m().list_named_tables())) order.push_back(t.name[0]);
  EXPECT_EQ(order, (std::vector<char>{'d', 'a', 'b', 'c'}));
  ReadTxn r = db.m().begin_read();
  for (const std::string& n : names) ASSERT_OK(r.open_table(n));
}

// The pool's load path checks the tag, then the checksum, then the page's
// structure, and leaves the cache to its callers.
TEST(BufferPool, FetchVerifiesInOrderAndDoesNotCache) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.insert("t", bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  const PageId leaf = take(db.m().begin_read().open_table("t")).root;
  const PageMacState mac = hmac_sha256_start_u32(db.keys().mac, kDefaultMacDomain);
  BufferPool pool(4, db.store(), PageKeys{db.keys().dek, mac});
  const SharedPage good = take(pool.fetch(leaf));
  EXPECT_EQ(Page::page_id(good->span()), leaf);
  EXPECT_EQ(pool.get(leaf), nullptr);

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;
  };
  const std::array<std::uint8_t, kPageFrameSize> zeros{};
  const std::vector<Case> cases = {
      {"a frame of zeros", [&] { ASSERT_OK(db.store().write_page(page_frame_offset(leaf), zeros)); },
       fmt::format("page page:{} failed MAC verification: data has been tampered with", leaf)},
      {"a valid tag over a wrong checksum",
       [&] {
         tamper_page(db.store(), db.keys(), leaf, [](PageSpan body) {
           body[kPageHeaderSize + 7] ^= 1;
           return false;
         });
       },
       fmt::format("page checksum mismatch on page page:{} (post-decrypt integrity failure)", leaf)},
      {"a valid checksum over a page of an unknown type",
       [&] {
         tamper_page(db.store(), db.keys(), leaf, [](PageSpan body) {
           store_le16(body.data() + 12, 9);
           return true;
         });
       },
       fmt::format("invalid page type 9 on page page:{}", leaf)},
  };
  std::array<std::uint8_t, kPageFrameSize> original{};
  ASSERT_OK(db.store().read_page(page_frame_offset(leaf), original));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK(db.store().write_page(page_frame_offset(leaf), original));
    c.damage();
    auto fetched = pool.fetch(leaf);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().message(), c.message);
  }
}
}  // namespace
}  // namespace viduvurar::testing_support
