#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

std::vector<std::string> scan_keys(ReadTxn& r, std::string_view table, std::string_view from = {}) {
  std::vector<std::string> keys;
  auto done = r.for_each_from(table, bytes_of(from), [&](ByteView k, ByteView) {
    keys.emplace_back(as_text(k));
    return ScanStep::Continue;
  });
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
  return keys;
}

// 100k ascending and 100k random inserts, point reads, an ordered scan, the
// deletion of every other key, and a reopen of the real file.
TEST(BTreeWorkload, InsertReadScanDeleteReopen) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "data.db", SyncMode::Full, 4096);
  constexpr std::uint64_t kEach = 100000;
  std::vector<std::uint64_t> random_ids(kEach);
  for (std::uint64_t i = 0; i < kEach; ++i) random_ids[i] = 2 * i + 1;  // odd ids interleave the even ones
  std::shuffle(random_ids.begin(), random_ids.end(), std::mt19937_64(7));
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < kEach; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(2 * i)), bytes_of(value_of(2 * i))));
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t id : random_ids)
      ASSERT_OK(w.insert("t", bytes_of(key_of(id)), bytes_of(value_of(id))));
    EXPECT_EQ(take(w.table_entry_count("t")), 2 * kEach);
    ASSERT_OK(w.commit());
  }
  {
    ReadTxn r = db.m().begin_read();
    std::vector<std::uint8_t> value;
    for (std::uint64_t i = 0; i < 2 * kEach; ++i) {
      ASSERT_TRUE(take(r.get_into("t", bytes_of(key_of(i)), value))) << i;
      ASSERT_EQ(text_of(value), value_of(i));
    }
    EXPECT_FALSE(take(r.get_into("t", bytes_of(key_of(2 * kEach)), value)));
    const std::vector<std::string> keys = scan_keys(r, "t");
    ASSERT_EQ(keys.size(), 2 * kEach);
    for (std::uint64_t i = 0; i < 2 * kEach; ++i) ASSERT_EQ(keys[i], key_of(i));
  }
  {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t i = 0; i < 2 * kEach; i += 2)
      ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(i)))));
    EXPECT_FALSE(take(w.delete_key("t", bytes_of(key_of(0)))));
    ASSERT_OK(w.commit());
  }
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(take(r.open_table("t")).entry_count, kEach);
  const std::vector<std::string> keys = scan_keys(r, "t");
  ASSERT_EQ(keys.size(), kEach);
  for (std::uint64_t i = 0; i < kEach; ++i) ASSERT_EQ(keys[i], key_of(2 * i + 1));
  std::vector<std::uint8_t> value;
  EXPECT_FALSE(take(r.get_into("t", bytes_of(key_of(10)), value)));
  ASSERT_TRUE(take(r.get_into("t", bytes_of(key_of(11)), value)));
  EXPECT_EQ(text_of(value), value_of(11));
}

// Lookups of many keys with the table found once (ReadTxn::get_each, and
// WriteTxn::lookup_root/lookup_into for the writer's own view) give what a
// lookup of each key alone gives: keys in gaps inside a leaf and between
// leaves, before the first and past the last key, repeated and out of
// order, overflow values, deleted keys; Stop ends the lookups.
TEST(BTree, LookupsOfManyKeysMatchSingleLookups) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "data.db", SyncMode::Full, 4096);
  constexpr std::uint64_t kKeys = 6000;
  const auto value_for = [](std::uint64_t i) { return value_of(i, i % 97 == 0 ? 9000 : 40); };
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 2; i < kKeys; i += 2) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_for(i))));
    ASSERT_OK(w.commit());
  }
  std::vector<std::string> keys;
  for (std::uint64_t i = 0; i <= kKeys + 2; ++i) keys.push_back(key_of(i));
  for (std::uint64_t i : {40u, 40u, 7u, 5000u, 2u}) keys.push_back(key_of(i));
  const auto key_at = [&](std::size_t i) { return bytes_of(keys[i]); };
  // Each lookup alone, as `get` gives it.
  const auto expected = [&](auto& txn) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& k : keys)
      if (auto v = take(txn.get("t", bytes_of(k)))) out.emplace_back(k, text_of(*v));
    return out;
  };
  {
    ReadTxn r = db.m().begin_read();
    const auto want = expected(r);
    ASSERT_EQ(want.size(), kKeys / 2 - 1 + 4);  // 7 is absent
    std::vector<std::pair<std::string, std::string>> got;
    std::vector<std::uint8_t> buffer;
    ASSERT_OK(r.get_each("t", keys.size(), key_at, buffer, [&](ByteView k, ByteView v) {
      got.emplace_back(as_text(k), as_text(v));
      return ScanStep::Continue;
    }));
    EXPECT_EQ(got, want);
    std::size_t seen = 0;
    ASSERT_OK(r.get_each("t", keys.size(), key_at, buffer, [&](ByteView, ByteView) {
      return ++seen == 3 ? ScanStep::Stop : ScanStep::Continue;
    }));
    EXPECT_EQ(seen, 3u);
  }
  WriteTxn w = take(db.m().begin_write());
  for (std::uint64_t i = 2; i < kKeys; i += 6) ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(i)))));
  for (std::uint64_t i = 1; i < kKeys; i += 10) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_for(i))));
  const auto want = expected(w);
  const PageId root = take(w.lookup_root("t"));
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::uint8_t> buffer;
  for (const std::string& k : keys)
    if (take(w.lookup_into(root, bytes_of(k), buffer))) got.emplace_back(k, text_of(buffer));
  EXPECT_EQ(got, want);
}

// Point reads place their first probe in a leaf by the separators the
// descent passed: whatever those separators are (first keys of leaves, or
// looser after deletes emptied leaf starts and ends), every read must agree
// with a model. INTEGER-shaped keys (tag, byte count, big-endian bytes)
// cross byte widths; reads go through get, get_each in ascending order
// with gaps (keys in the same leaf, the next leaf, absent ones, past the
// last leaf), the writer's own view with its uncommitted changes, and a
// snapshot that must not see a later commit.
TEST(BTree, PointReadsPlacedBySeparatorsAgreeWithModel) {
  const auto int_key = [](std::uint64_t v) {
    std::size_t width = 1;
    while (width < 8 && (v >> (8 * width)) != 0) ++width;
    std::string s("\x03", 1);
    s += static_cast<char>(width);
    for (std::size_t i = width; i-- > 0;) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  TestDb db = TestDb::memory();
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(11);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 1; i <= 40000; ++i) {
      const std::string v = value_of(i, 8 + i % 24);
      ASSERT_OK(w.insert("t", bytes_of(int_key(i)), bytes_of(v)));
      model[int_key(i)] = v;
    }
    // Runs of deleted keys leave separators below the first key of a leaf
    // and above its last.
    for (std::uint64_t start = 100; start < 40000; start += 1000 + rng() % 500) {
      for (std::uint64_t i = start; i < start + 150; ++i) {
        ASSERT_TRUE(take(w.delete_key("t", bytes_of(int_key(i)))));
        model.erase(int_key(i));
      }
    }
    ASSERT_OK(w.commit());
  }
  std::vector<std::uint64_t> probes;
  for (std::uint64_t i = 0; i <= 40100; i += 1 + rng() % 7) probes.push_back(i);
  for (std::uint64_t i : {255u, 256u, 65535u, 65536u, 1000000u}) probes.push_back(i);
  std::sort(probes.begin(), probes.end());
  std::vector<std::string> keys;
  for (std::uint64_t i : probes) keys.push_back(int_key(i));
  const auto key_at = [&](std::size_t i) { return bytes_of(keys[i]); };
  const auto model_of = [&](const std::map<std::string, std::string>& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& k : keys)
      if (auto it = m.find(k); it != m.end()) out.emplace_back(k, it->second);
    return out;
  };
  const auto want = model_of(model);
  ASSERT_GT(want.size(), keys.size() / 2);
  ASSERT_LT(want.size(), keys.size());
  ReadTxn before = db.m().begin_read();
  const auto reads_of = [&](ReadTxn& r) {
    std::vector<std::pair<std::string, std::string>> single;
    for (const std::string& k : keys)
      if (auto v = take(r.get("t", bytes_of(k)))) single.emplace_back(k, text_of(*v));
    std::vector<std::pair<std::string, std::string>> each;
    std::vector<std::uint8_t> buffer;
    const auto done = r.get_each("t", keys.size(), key_at, buffer, [&](ByteView k, ByteView v) {
      each.emplace_back(as_text(k), as_text(v));
      return ScanStep::Continue;
    });
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(each, single);
    return single;
  };
  EXPECT_EQ(reads_of(before), want);
  // The writer sees its own changes; the snapshot begun before still sees
  // the rows as they stood, and after the commit too.
  std::map<std::string, std::string> changed = model;
  {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t i = 3; i <= 40000; i += 5) {
      if (i % 2 == 0) {
        const std::string v = value_of(i, 12, 1);
        ASSERT_OK(w.insert("t", bytes_of(int_key(i)), bytes_of(v)));
        changed[int_key(i)] = v;
      } else if (changed.erase(int_key(i)) == 1) {
        ASSERT_TRUE(take(w.delete_key("t", bytes_of(int_key(i)))));
      }
    }
    const PageId root = take(w.lookup_root("t"));
    std::vector<std::pair<std::string, std::string>> got;
    std::vector<std::uint8_t> buffer;
    for (const std::string& k : keys)
      if (take(w.lookup_into(root, bytes_of(k), buffer))) got.emplace_back(k, text_of(buffer));
    EXPECT_EQ(got, model_of(changed));
    std::vector<std::pair<std::string, std::string>> single;
    for (const std::string& k : keys)
      if (auto v = take(w.get("t", bytes_of(k)))) single.emplace_back(k, text_of(*v));
    EXPECT_EQ(single, got);
    EXPECT_EQ(reads_of(before), want);
    ASSERT_OK(w.commit());
  }
  EXPECT_EQ(reads_of(before), want);
  ReadTxn after = db.m().begin_read();
  EXPECT_EQ(reads_of(after), model_of(changed));
}

// Keys in ascending order go through the append fast path: every leaf but
// the last is left full, and a scan from any start key finds the next key.
TEST(BTree, AscendingInsertsPackLeavesAndSeekFindsNextKey) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < 5000; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i * 10)), bytes_of(value_of(i, 100))));
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  const std::vector<SharedPage> leaves = take(r.collect_tree_pages("t"));
  ASSERT_GT(leaves.size(), 10u);
  const std::size_t cell = kLeafCellOverhead + key_of(0).size() + 100 + kCellPointerSize;
  for (std::size_t i = 0; i + 1 < leaves.size(); ++i)
    EXPECT_LT(Page::free_space(leaves[i]->span()), cell) << i;
  EXPECT_EQ(take(r.table_root("t"))->first, take(r.open_table("t")).root);

  struct Case {
    std::string start;
    std::optional<std::string> first;
  };
  const std::vector<Case> cases = {
      {"", key_of(0)},
      {key_of(4990), key_of(4990)},
      {key_of(4991), key_of(5000)},
      {key_of(49990), key_of(49990)},
      {key_of(49991), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> first;
    ASSERT_OK(r.for_each_from("t", bytes_of(c.start), [&](ByteView k, ByteView) {
      first = std::string(as_text(k));
      return ScanStep::Stop;
    }));
    EXPECT_EQ(first, c.first);
  }
}

// Deleting whole ranges empties leaves and collapses branches, leaving
// subtrees at different depths; every later read, insert and delete works.
TEST(BTree, DeletesCollapseBranchesAndKeepTheTreeUsable) {
  TestDb db = TestDb::memory();
  std::set<std::uint64_t> expected;
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < 60000; ++i) {
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 100))));
      expected.insert(i);
    }
    ASSERT_OK(w.commit());
  }
  std::mt19937_64 rng(3);
  for (int round = 0; round < 4; ++round) {
    WriteTxn w = take(db.m().begin_write());
    // Remove most of several long ranges, so that branches lose all their children.
    for (int r = 0; r < 6; ++r) {
      const std::uint64_t from = rng() % 60000;
      for (std::uint64_t i = from; i < std::min<std::uint64_t>(from + 9000, 60000); ++i) {
        const bool removed = take(w.delete_key("t", bytes_of(key_of(i))));
        ASSERT_EQ(removed, expected.erase(i) == 1) << i;
      }
    }
    for (int k = 0; k < 2000; ++k) {
      const std::uint64_t i = rng() % 60000;
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 100, round))));
      expected.insert(i);
    }
    EXPECT_EQ(take(w.table_entry_count("t")), expected.size());
    ASSERT_OK(w.commit());
    ReadTxn rd = db.m().begin_read();
    const std::vector<std::string> keys = scan_keys(rd, "t");
    ASSERT_EQ(keys.size(), expected.size());
    auto it = expected.begin();
    for (const std::string& k : keys) ASSERT_EQ(k, key_of(*it++));
  }
  {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t i : expected) ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(i)))));
    EXPECT_EQ(take(w.table_entry_count("t")), 0u);
    ASSERT_OK(w.commit());
  }
  ReadTxn rd = db.m().begin_read();
  EXPECT_TRUE(scan_keys(rd, "t").empty());
  const TableEntry t = take(rd.open_table("t"));
  EXPECT_EQ(t.entry_count, 0u);
  EXPECT_EQ(t.depth, 1u);
  EXPECT_EQ(Page::page_type(take(rd.page(t.root))->span()), static_cast<std::uint16_t>(PageType::Leaf));
}

// The tree operations over a bare page map, where tombstones can be planted.
class TreeOps : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kVersion = 9;
  PageMap pages;
  PageAllocator alloc{FreeList(), 1};
  TreeState state = TreeState::at(0, 1, 0);
  TreePages tp{pages, alloc, kVersion};

  void SetUp() override {
    SharedPage root = new_page();
    Page::init_into(root->span(), 0, PageType::Leaf, kVersion);
    pages.insert_or_assign(0, std::move(root));
  }
  Result<PutOutcome, StorageError> put(std::string_view key, ValueType type, std::string_view value) {
    LeafLocation loc = VIDU_TRY(path_to_leaf(pages, state.root, state.depth, bytes_of(key)));
    return btree::put_at_leaf(state, tp, bytes_of(key), type, bytes_of(value), std::move(loc.path), loc.leaf,
                              {});
  }
  Result<std::optional<ExistingValue>, StorageError> insert_or_get(std::string_view key,
                                                                   std::string_view value) {
    LeafLocation loc = VIDU_TRY(path_to_leaf(pages, state.root, state.depth, bytes_of(key)));
    return btree::insert_or_get(state, tp, bytes_of(key), ValueType::Inline, bytes_of(value),
                                std::move(loc.path), loc.leaf);
  }
};

TEST_F(TreeOps, TombstonesCountAsAbsentOnEveryPath) {
  ASSERT_TRUE(take(put("a", ValueType::Inline, "1")).inserted);
  ASSERT_TRUE(take(put("b", ValueType::Tombstone, "")).inserted);  // a new key, but not a live entry
  EXPECT_EQ(state.entry_count, 1u);

  // insert-if-absent takes the tombstone's place and counts it.
  EXPECT_FALSE(take(insert_or_get("b", "2")).has_value());
  EXPECT_EQ(state.entry_count, 2u);
  // A live key is returned, nothing written.
  const auto existing = take(insert_or_get("a", "x"));
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(std::string(existing->bytes.begin(), existing->bytes.end()), "1");
  EXPECT_EQ(state.entry_count, 2u);

  // A tombstone replacing a live value removes an entry; a put over it is an insertion.
  ASSERT_FALSE(take(put("a", ValueType::Tombstone, "")).inserted);
  EXPECT_EQ(state.entry_count, 1u);
  EXPECT_TRUE(take(put("a", ValueType::Inline, "3")).inserted);
  EXPECT_EQ(state.entry_count, 2u);

  // Deleting a tombstone removes the cell but no entry.
  ASSERT_TRUE(take(put("c", ValueType::Tombstone, "")).inserted);
  const DeleteOutcome gone = take(btree::delete_key(state, tp, bytes_of("c")));
  EXPECT_FALSE(gone.existed);
  EXPECT_EQ(state.entry_count, 2u);
  EXPECT_FALSE(leaf_search(pages.find(state.root)->get()->span(), bytes_of("c")).found);

  // The sorted batch update reports a tombstoned key as missing.
  ASSERT_FALSE(take(put("b", ValueType::Tombstone, "")).inserted);
  EXPECT_EQ(state.entry_count, 1u);
  const std::vector<BatchEntry> batch = {{bytes_of("a"), ValueType::Inline, bytes_of("4")},
                                         {bytes_of("b"), ValueType::Inline, bytes_of("5")},
                                         {bytes_of("z"), ValueType::Inline, bytes_of("6")}};
  std::vector<PageId> heads;
  std::vector<std::size_t> missing;
  EXPECT_EQ(take(btree::update_sorted_batch(state, tp, batch, heads, missing, nullptr)), 1u);
  EXPECT_EQ(missing, (std::vector<std::size_t>{1, 2}));
}

// A cursor stepping back over a tree holding tombstones, after deletes that
// empty leaves, stands on the cells a forward cursor stands on, in reverse.
TEST_F(TreeOps, CursorStepsBackOverTheCellsTheForwardCursorVisits) {
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const bool tombstone = i % 4 == 0;
    ASSERT_OK(put(key_of(i), tombstone ? ValueType::Tombstone : ValueType::Inline, tombstone ? "" : value_of(i)));
  }
  for (std::uint64_t i = 1000; i < 1600; ++i) ASSERT_OK(btree::delete_key(state, tp, bytes_of(key_of(i))));
  MapPageSource source{pages};
  std::vector<std::string> forward;
  Cursor f = take(Cursor::seek(source, state.root, ByteView()));
  while (f.on_cell) {
    forward.emplace_back(as_text(leaf_cell_at(source.get(f.leaf)->span(), f.index).key));
    if (!take(f.next(source))) break;
  }
  ASSERT_EQ(forward.size(), 3000u - 600u);
  const std::vector<std::string> bounds = {std::string(), key_of(999),  key_of(1000),
                                           key_of(1300),  key_of(2999), key_of(5000)};
  for (const std::string& bound : bounds) {
    for (const bool inclusive : {true, false}) {
      std::vector<std::string> expected;
      for (const std::string& k : forward) {
        const int c = compare_keys(bytes_of(k), bytes_of(bound));
        if (bound.empty() || c < 0 || (c == 0 && inclusive)) expected.push_back(k);
      }
      if (bound.empty() && !inclusive) continue;
      std::reverse(expected.begin(), expected.end());
      const ByteView b_key = bytes_of(bound);
      const BackwardStart start = bound.empty() ? BackwardStart::at_end()
                                  : inclusive   ? BackwardStart::at_most(b_key)
                                                : BackwardStart::below(b_key);
      std::vector<std::string> back;
      Cursor b = take(Cursor::seek_back(source, state.root, start));
      while (b.on_cell) {
        back.emplace_back(as_text(leaf_cell_at(source.get(b.leaf)->span(), b.index).key));
        if (!take(b.prev(source))) break;
      }
      EXPECT_EQ(back, expected) << bound.size() << " " << inclusive;
    }
  }
}

TEST_F(TreeOps, SplitsPlaceKeysAndGrowTheRoot) {
  // A replacement by a longer value that no longer fits splits the leaf.
  const std::string big(1900, 'v');
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_OK(put(std::string(1, c), ValueType::Inline, big));
  EXPECT_EQ(state.depth, 2u);
  const std::uint64_t count = state.entry_count;
  ASSERT_FALSE(take(put("b", ValueType::Inline, std::string(1920, 'w'))).inserted);
  EXPECT_EQ(state.entry_count, count);
  // Equal-sized cells split in the middle by count.
  for (int i = 0; i < 400; ++i) ASSERT_OK(put(key_of(1000 - i), ValueType::Inline, "0123456789"));
  std::map<std::string, std::string> seen;
  std::vector<PageId> stack{state.root};
  while (!stack.empty()) {
    const ConstPageSpan b = pages.find(stack.back())->get()->span();
    stack.pop_back();
    if (Page::page_type(b) == static_cast<std::uint16_t>(PageType::Branch)) {
      for (std::size_t i = 0; i <= Page::cell_count(b); ++i) stack.push_back(branch_child_at(b, i));
      continue;
    }
    for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
      const LeafCell c = leaf_cell_at(b, i);
      seen.emplace(std::string(as_text(c.key)), std::string(as_text(c.value)));
    }
  }
  EXPECT_EQ(seen.size(), 405u);
  EXPECT_EQ(seen["b"], std::string(1920, 'w'));
  EXPECT_EQ(state.entry_count, 405u);
}

std::vector<std::string> leaf_keys(PageMap& pages, PageId id) {
  std::vector<std::string> keys;
  const ConstPageSpan b = page_map_get(pages, id)->span();
  for (std::size_t i = 0; i < Page::cell_count(b); ++i) keys.emplace_back(as_text(leaf_cell_at(b, i).key));
  return keys;
}

// A key of `len` bytes that sorts as number i.
std::string sized_key(std::uint64_t i, std::size_t len) {
  return key_of(i) + std::string(len - key_of(i).size(), 'p');
}

TEST_F(TreeOps, LeafSplitPointsFollowTheMiddleFirstRule) {
  // 64 equal cells of 125 bytes (pointer included) fill the leaf; the 65th
  // is not at the end, so the general split puts floor(65 / 2) on the left.
  const std::string v(100, 'v');
  for (std::uint64_t i = 0; i < 64; ++i) ASSERT_OK(put(key_of(2 * i), ValueType::Inline, v));
  ASSERT_EQ(state.depth, 1u);
  ASSERT_OK(put(key_of(63), ValueType::Inline, v));
  ASSERT_EQ(state.depth, 2u);
  const ConstPageSpan root = page_map_get(pages, state.root)->span();
  ASSERT_EQ(Page::cell_count(root), 1u);
  EXPECT_EQ(as_text(branch_cell_at(root, 0).key), key_of(63));
  const std::vector<std::string> left = leaf_keys(pages, branch_child_at(root, 0));
  const std::vector<std::string> right = leaf_keys(pages, branch_child_at(root, 1));
  ASSERT_EQ(left.size(), 32u);
  ASSERT_EQ(right.size(), 33u);
  EXPECT_EQ(left.back(), key_of(62));
  EXPECT_EQ(right.front(), key_of(63));
  EXPECT_EQ(state.entry_count, 65u);
}

// Cells of very different sizes: 2650-byte cells (three fill a page) and
// 23-byte ones. When the middle does not fit, the first fitting point from
// the middle upwards wins, else the last one below it.
TEST_F(TreeOps, LeafSplitPointsAroundCellsOfDifferentSizes) {
  const std::string big_value(1920, 'B');
  auto big_key = [](std::uint64_t i) { return sized_key(i, 2650 - 1920 - kLeafCellOverhead); };
  struct Case {
    const char* what;
    std::vector<std::uint64_t> small, big;
    std::uint64_t added;  // a big cell
    std::vector<std::uint64_t> want_left, want_right;
  };
  const std::vector<Case> cases = {
      {"upwards", {0, 1, 2, 3}, {10, 11, 12}, 13, {0, 1, 2, 3, 10}, {11, 12, 13}},
      {"downwards", {10, 11, 12, 13}, {1, 2, 3}, 0, {0, 1, 2}, {3, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageMap map;
    PageAllocator a{FreeList(), 1};
    TreePages t{map, a, kVersion};
    SharedPage leaf = new_page();
    Page::init_into(leaf->span(), 0, PageType::Leaf, kVersion);
    std::map<std::uint64_t, std::string> cells;
    for (std::uint64_t i : c.small) cells[i] = key_of(i);
    for (std::uint64_t i : c.big) cells[i] = big_key(i);
    for (const auto& [i, k] : cells) {
      const bool is_big = k.size() > key_of(0).size();
      ASSERT_TRUE(insert_append_direct(leaf->span(), bytes_of(k), ValueType::Inline,
                                       is_big ? bytes_of(big_value) : ByteView()));
    }
    map.insert_or_assign(0, std::move(leaf));
    const SplitResult split = take(
        btree::split_leaf(t, 0, bytes_of(big_key(c.added)), ValueType::Inline, bytes_of(big_value), false));
    auto numbers = [&](PageId id) {
      std::vector<std::uint64_t> out;
      for (const std::string& k : leaf_keys(map, id)) {
        std::uint64_t n = 0;
        for (int b = 4; b < 12; ++b) n = (n << 8) | static_cast<unsigned char>(k[b]);
        out.push_back(n);
      }
      return out;
    };
    EXPECT_EQ(numbers(0), c.want_left);
    EXPECT_EQ(numbers(split.right), c.want_right);
    const std::string first_right = leaf_keys(map, split.right).front();
    EXPECT_EQ(std::string(split.separator.begin(), split.separator.end()), first_right);
  }
}

// An insertion past the last key of a full right-most leaf leaves that leaf
// untouched and starts a new leaf with the one cell; a root split that way
// caches the path [(new root, 1)].
TEST_F(TreeOps, AppendSplitLeavesTheFullLeafUntouched) {
  const std::string v(100, 'v');
  std::uint64_t i = 0;
  while (Page::free_space(page_map_get(pages, 0)->span()) >= 125) {
    ASSERT_TRUE(insert_append_direct(pages.find(0)->get()->span(), bytes_of(key_of(i)), ValueType::Inline,
                                     bytes_of(v)));
    ++i;
  }
  state.entry_count = i;
  const PageBody before = page_map_get(pages, 0)->body;
  ASSERT_OK(put(key_of(i), ValueType::Inline, v));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), page_map_get(pages, 0)->body.begin()));
  ASSERT_EQ(state.depth, 2u);
  ASSERT_TRUE(state.append_path.has_value());
  EXPECT_EQ(*state.append_path, (TreePath{{state.root, 1}}));
  EXPECT_EQ(leaf_keys(pages, state.append_leaf), (std::vector<std::string>{key_of(i)}));
  EXPECT_EQ(as_text(branch_cell_at(page_map_get(pages, state.root)->span(), 0).key), key_of(i));
  // The next keys take the append path without a descent.
  for (std::uint64_t k = i + 1; k < i + 10; ++k) {
    ASSERT_TRUE(take(btree::try_append(state, tp, bytes_of(key_of(k)), ValueType::Inline, bytes_of(v))));
  }
  EXPECT_EQ(leaf_keys(pages, state.append_leaf).size(), 10u);
  EXPECT_EQ(state.entry_count, i + 10);
}

// A full branch that takes one more separator splits at the middle entry,
// which moves up; with the append flag the path follows the right-most side.
TEST_F(TreeOps, BranchSplitPromotesTheMiddleEntry) {
  struct Case {
    const char* what;
    std::size_t slot;  // the child that split
    bool append;
  };
  for (const Case& c : {Case{"inside", 100, false}, Case{"right-most child", 337, true}}) {
    SCOPED_TRACE(c.what);
    PageMap map;
    PageAllocator a{FreeList(), 1000};
    TreePages t{map, a, kVersion};
    SharedPage branch = new_page();
    Page::init_into(branch->span(), 1, PageType::Branch, kVersion);
    // 337 cells of 22 bytes (24 with the pointer) leave no room for one more.
    std::size_t n = 0;
    while (insert_separator(branch->span(), n, static_cast<PageId>(100 + n), bytes_of(key_of(2 * n)),
                            static_cast<PageId>(100 + n + 1))) {
      ++n;
    }
    ASSERT_EQ(n, 337u);
    map.insert_or_assign(1, std::move(branch));
    const PageId right_most = 100 + 337;
    const PageId left = 50;
    const PageId right = 51;
    const std::string separator = key_of(2 * c.slot + (c.append ? 0 : -1));
    TreePath path{{1, c.slot}};
    std::uint16_t depth = 2;
    const PageId root = take(
        btree::propagate_split(t, path, left, std::vector<std::uint8_t>(separator.begin(), separator.end()),
                               right, depth, c.append));
    EXPECT_EQ(depth, 3u);
    const ConstPageSpan r = page_map_get(map, root)->span();
    ASSERT_EQ(Page::cell_count(r), 1u);
    ASSERT_EQ(branch_child_at(r, 0), 1u);
    // 338 entries: the left keeps 169, entry 169 moves up, the right gets 168.
    const ConstPageSpan l = page_map_get(map, 1)->span();
    const ConstPageSpan nb = page_map_get(map, branch_child_at(r, 1))->span();
    ASSERT_EQ(Page::cell_count(l), 169u);
    ASSERT_EQ(Page::cell_count(nb), 168u);
    // Entry 169 is the old cell 168 when the new separator went in below it.
    const std::size_t promoted = c.slot < 169 ? 168 : 169;
    EXPECT_EQ(as_text(branch_cell_at(r, 0).key), key_of(2 * promoted));
    EXPECT_EQ(Page::link(l), 100 + promoted);
    EXPECT_EQ(branch_child_at(l, c.slot < 169 ? c.slot : 0), c.slot < 169 ? left : 100u);
    if (c.append) {
      EXPECT_EQ(as_text(branch_cell_at(nb, 167).key), separator);
      EXPECT_EQ(branch_child_at(nb, 167), left);
      EXPECT_EQ(Page::link(nb), right);
      EXPECT_EQ(path, (TreePath{{root, 1}, {branch_child_at(r, 1), 168}}));
    } else {
      EXPECT_EQ(as_text(branch_cell_at(l, c.slot).key), separator);
      EXPECT_EQ(branch_child_at(l, c.slot + 1), right);
      EXPECT_EQ(as_text(branch_cell_at(l, c.slot + 1).key), key_of(2 * c.slot));
      EXPECT_EQ(Page::link(nb), right_most);
    }
  }
}

// A stored separator longer than the write limit (the page checks do not
// bound key lengths) is carried through a branch split like any other key.
TEST_F(TreeOps, BranchSplitCarriesAnOverlongStoredKey) {
  PageMap map;
  PageAllocator a{FreeList(), 1000};
  TreePages t{map, a, kVersion};
  SharedPage branch = new_page();
  Page::init_into(branch->span(), 1, PageType::Branch, kVersion);
  const std::string long_key = key_of(10) + std::string(3000, 'L');
  std::vector<std::string> keys;
  for (std::size_t n = 0;; ++n) {
    const std::string k = n == 5 ? long_key : key_of(2 * n);
    if (!insert_separator(branch->span(), n, static_cast<PageId>(100 + n), bytes_of(k),
                          static_cast<PageId>(100 + n + 1))) {
      break;
    }
    keys.push_back(k);
  }
  map.insert_or_assign(1, std::move(branch));
  TreePath path{{1, 50}};
  std::uint16_t depth = 2;
  const std::string separator = key_of(99);
  const PageId root = take(btree::propagate_split(
      t, path, 50, std::vector<std::uint8_t>(separator.begin(), separator.end()), 51, depth, false));
  keys.insert(keys.begin() + 50, separator);
  std::vector<std::string> found;
  auto collect = [&](PageId id) {
    const ConstPageSpan b = page_map_get(map, id)->span();
    for (std::size_t i = 0; i < Page::cell_count(b); ++i)
      found.emplace_back(as_text(branch_cell_at(b, i).key));
  };
  const ConstPageSpan r = page_map_get(map, root)->span();
  ASSERT_EQ(Page::cell_count(r), 1u);
  collect(branch_child_at(r, 0));
  collect(root);
  collect(branch_child_at(r, 1));
  EXPECT_EQ(found, keys);

  // A branch whose one separator fills the page cannot take another: the
  // page is damaged, and the split says so.
  SharedPage crowded = new_page();
  Page::init_into(crowded->span(), 2, PageType::Branch, kVersion);
  const std::string huge = key_of(10) + std::string(8054, 'H');  // a 8078-byte cell with its pointer
  ASSERT_TRUE(insert_separator(crowded->span(), 0, 200, bytes_of(huge), 201));
  map.insert_or_assign(2, std::move(crowded));
  TreePath one{{2, 0}};
  EXPECT_ERR(btree::propagate_split(t, one, 60, std::vector<std::uint8_t>(separator.begin(), separator.end()),
                                    61, depth, false),
             DatabaseCorrupted);
}

// An insertion that fits away from the right-most leaf keeps the append
// path, with the ids of the branches it copied rewritten, so the next append
// still reaches the tree through the current root.
TEST_F(TreeOps, AppendPathSurvivesAWriteElsewhereWithRemappedIds) {
  const std::string v(100, 'v');
  for (std::uint64_t i = 1; i <= 200; ++i) {
    if (!take(btree::try_append(state, tp, bytes_of(key_of(i)), ValueType::Inline, bytes_of(v)))) {
      ASSERT_OK(put(key_of(i), ValueType::Inline, v));
    }
  }
  ASSERT_EQ(state.depth, 2u);
  // Appending leaves full leaves behind; a delete makes room in the first
  // one (and drops the cached paths, which the next put at the end reloads).
  ASSERT_TRUE(take(btree::delete_key(state, tp, bytes_of(key_of(1)))).existed);
  ASSERT_OK(put(key_of(201), ValueType::Inline, v));
  ASSERT_TRUE(state.append_path.has_value());
  const PageId old_root = state.root;
  const PageId append_leaf = state.append_leaf;
  // A later page version (as after a savepoint): the write copies its leaf and the root.
  TreePages later{pages, alloc, kVersion + 1};
  LeafLocation loc = take(path_to_leaf(pages, state.root, state.depth, bytes_of(key_of(0))));
  ASSERT_TRUE(take(btree::put_at_leaf(state, later, bytes_of(key_of(0)), ValueType::Inline, bytes_of(v),
                                      std::move(loc.path), loc.leaf, {}))
                  .inserted);
  EXPECT_NE(state.root, old_root);
  ASSERT_TRUE(state.append_path.has_value());
  EXPECT_EQ(*state.append_path,
            (TreePath{{state.root, Page::cell_count(page_map_get(pages, state.root)->span())}}));
  EXPECT_EQ(state.append_leaf, append_leaf);
  ASSERT_TRUE(take(btree::try_append(state, later, bytes_of(key_of(202)), ValueType::Inline, bytes_of(v))));
  // Both new keys are reachable from the current root.
  for (std::uint64_t i : {0, 202}) {
    const LeafLocation at = take(path_to_leaf(pages, state.root, state.depth, bytes_of(key_of(i))));
    EXPECT_TRUE(leaf_search(page_map_get(pages, at.leaf)->span(), bytes_of(key_of(i))).found) << i;
  }
  EXPECT_EQ(state.entry_count, 202u);
}

}  // namespace
}  // namespace viduvurar::testing_support
