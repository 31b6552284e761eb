/*
 * Checks the fixed orders used for top-k entries, search candidates, select keys, ranks, groups,
 * join pairs and term lists. Most sorts run twice through TokenMode, without a token and with one
 * that never trips, and both runs must give the same order. Items carry a marker such as a scan
 * ordinal, row id or input index, so the expected lists show where each input ended up. A token
 * tripped beforehand must end the sort with the interrupted error, even when there is nothing to
 * sort.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sort_test_util.hpp"
#include "sql/sort/key_orders.hpp"
#include "sql/sort/search_orders.hpp"
#include "sql/sort/select_orders.hpp"
#include "sql/sort/topk_entry.hpp"
#include "sql/sort/window_sort.hpp"

namespace viduvurar::sort {
namespace {

using testing::expect_interrupted;
using testing::TokenMode;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A top-k entry whose row key holds the scan ordinal, to see which rows are held.
TopKEntry entry(Value v, std::uint8_t ordinal, bool descending = false, bool nulls_first = true,
                Collation collation = Collation::Binary) {
  TopKEntry e;
  e.sort_value = std::move(v);
  e.descending = descending;
  e.nulls_first = nulls_first;
  e.collation = collation;
  // The row key is a single byte, which ordinals() reads back.
  e.row_key = {ordinal};
  return e;
}
std::vector<int> ordinals(const std::vector<TopKEntry>& v) {
  std::vector<int> out;
  for (const TopKEntry& e : v) out.push_back(e.row_key.at(0));
  return out;
}

TEST(TopK, HeapKeepsTheFirstScannedOfEqualKeys) {
  // k = 3 over 3, 3, 5: the array ends 5, second 3, first 3; sorted: second 3, first 3, 5.
  TopKHeap heap(3);
  std::uint8_t ord = 0;
  // The largest entry sits at the root. The second 3 does not rise past its equal; then 5 enters
  // at slot 2 and swaps with ordinal 0, leaving 2, 1, 0.
  for (int v : {3, 3, 5}) heap.offer(entry(Value::integer(v), ord++));
  EXPECT_EQ(ordinals(heap.array()), (std::vector<int>{2, 1, 0}));
  for (bool with : {false, true}) {
    TokenMode mode(with);
    std::vector<TopKEntry> copy;
    // The sort consumes its input, so each mode gets freshly built entries and the heap's array
    // stays whole. Equal keys keep their array order and not their scan order, hence 1 before 0 in
    // the result.
    for (const TopKEntry& e : heap.array()) copy.push_back(entry(e.sort_value, e.row_key[0]));
    auto sorted = sort_topk(std::move(copy), mode.get());
    ASSERT_TRUE(sorted.ok());
    EXPECT_EQ(ordinals(*sorted), (std::vector<int>{1, 0, 2})) << mode.name();
  }

  // k = 2 over three equal rows: the first two are held, the third never taken.
  TopKHeap two(2);
  // A full heap takes a new entry only if it sorts before the root, and 7 does not sort before 7.
  for (std::uint8_t i = 0; i < 3; ++i) two.offer(entry(Value::integer(7), i));
  auto held = two.take();
  sort_topk_entries(held);
  EXPECT_EQ(ordinals(held), (std::vector<int>{0, 1}));

  // Keeping the smallest: k = 2 over 9, 4, 8, 1 keeps 1, 4.
  TopKHeap small(2);
  std::uint8_t o = 0;
  // The heap fills with 9 and 4, then 8 replaces 9 and 1 replaces 8. What remains is 1 from
  // ordinal 3 and 4 from ordinal 1.
  for (int v : {9, 4, 8, 1}) small.offer(entry(Value::integer(v), o++));
  auto kept = small.take();
  sort_topk_entries(kept);
  EXPECT_EQ(ordinals(kept), (std::vector<int>{3, 1}));
}

TEST(TopK, EntryOrderSettings) {
  // nulls_first is separate from the direction: descending with NULLs first gives NULL, 5, 2.
  // Entries equal under their collation keep input order, so "abc" and "ABC" stay put under
  // NoCase, while Binary puts "ABC" first.
  struct Case {
    std::vector<Value> values;
    bool descending, nulls_first;
    Collation collation;
    std::vector<int> order;
  };
  const Value N = Value::null();
  const Case cases[] = {
      {{Value::integer(2), N, Value::integer(5)}, true, true, Collation::Binary, {1, 2, 0}},
      {{Value::integer(2), N, Value::integer(5)}, false, true, Collation::Binary, {1, 0, 2}},
      {{Value::integer(2), N, Value::integer(5)}, true, false, Collation::Binary, {2, 0, 1}},
      {{N, Value::integer(1), N}, false, true, Collation::Binary, {0, 2, 1}},
      {{Value::text("abc"), Value::text("ABC")}, false, true, Collation::NoCase, {0, 1}},
      {{Value::text("abc"), Value::text("ABC")}, false, true, Collation::Binary, {1, 0}},
      {{Value::text("A"), Value::text("b")}, true, false, Collation::NoCase, {1, 0}},
      {{Value::text("a"), Value::text("a  ")}, false, true, Collation::Rtrim, {0, 1}},
  };
  for (const Case& c : cases) {
    for (bool with : {false, true}) {
      TokenMode mode(with);
      std::vector<TopKEntry> entries;
      std::uint8_t ord = 0;
      for (const Value& v : c.values)
        entries.push_back(entry(v, ord++, c.descending, c.nulls_first, c.collation));
      auto sorted = sort_topk(std::move(entries), mode.get());
      ASSERT_TRUE(sorted.ok());
      EXPECT_EQ(ordinals(*sorted), c.order) << mode.name();
    }
  }
  // Insertion, repeated, gives the stable sort's result.
  std::vector<TopKEntry> list;
  std::uint8_t ord = 0;
  for (int v : {4, 2, 4, 1, 2}) list.push_back(entry(Value::integer(v), ord++));
  // Step t places entry t among the sorted entries before it, so the loop has to go upwards from
  // 1. For 4, 2, 4, 1, 2 the result is 1, 2, 2, 4, 4 with equal values in input order.
  for (std::size_t t = 1; t < list.size(); ++t) insert_sorted_topk_entry(list, t);
  EXPECT_EQ(ordinals(list), (std::vector<int>{3, 1, 4, 0, 2}));
}

TEST(TopK, TrippedTokenDropsEveryEntry) {
  CancelToken token;
  token.cancel();
  std::vector<TopKEntry> none;
  expect_interrupted(sort_topk(std::move(none), &token));
  std::vector<TopKEntry> some;
  // A single entry needs no comparison, yet the tripped token must still fail the sort.
  some.push_back(entry(Value::text(std::string(100, 'x')), 0));
  expect_interrupted(sort_topk(std::move(some), &token));
}

TEST(SearchOrders, DistancesInTotalOrderAndTiesBySeq) {
  // Negating the NaN is meant to set its sign bit, and the second case below depends on that, so
  // the sign is asserted first.
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(std::signbit(neg_nan));
  struct Case {
    std::vector<double> distances;
    std::vector<std::uint64_t> seq_out;  // seq = input index
  };
  // The total order runs from negative NaN through -infinity, -0.0, 0.0 and infinity to positive
  // NaN. In the first case -0.0 at index 2 therefore comes before 0.0 at index 1, and NaN comes
  // last.
  const Case cases[] = {
      {{1.0, 0.0, -0.0, kInf, std::numeric_limits<double>::quiet_NaN()}, {2, 1, 0, 3, 4}},
      {{-kInf, neg_nan, -1.0}, {1, 0, 2}},
      {{0.5, 0.5, 0.25, 0.5}, {2, 0, 1, 3}},
  };
  for (const Case& c : cases) {
    for (bool with : {false, true}) {
      TokenMode mode(with);
      std::vector<VectorTopKCandidate> cands;
      // Hand them over in reverse: equal distances still order by seq.
      for (std::size_t i = c.distances.size(); i-- > 0;) cands.push_back({{}, c.distances[i], i});
      auto sorted = sort_vector_candidates(std::move(cands), mode.get());
      ASSERT_TRUE(sorted.ok());
      std::vector<std::uint64_t> seqs;
      for (const auto& s : *sorted) seqs.push_back(s.seq);
      EXPECT_EQ(seqs, c.seq_out) << mode.name();
    }
  }
}

TEST(SearchOrders, AnnDictionaryAndTextPositions) {
  for (bool with : {false, true}) {
    TokenMode mode(with);
    // Two candidates share the distance 0.5, so the signed row id decides and -5 comes before 3.
    std::vector<AnnCandidate> ann = {{0.5, 3, {}}, {0.5, -5, {}}, {0.1, 9, {}}};
    auto a = sort_ann_candidates(std::move(ann), mode.get());
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((std::vector<std::int64_t>{(*a)[0].row_id, (*a)[1].row_id, (*a)[2].row_id}),
              (std::vector<std::int64_t>{9, -5, 3}));

    std::vector<FilterDictionaryEntry> dict = {{"c", 2}, {"a", 0}, {"b", 1}};
    auto d = sort_filter_dictionary(std::move(dict), mode.get());
    ASSERT_TRUE(d.ok());
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*d)[i].code, i);

    // List 0 holds positions 3 and 7, list 1 position 3.
    std::vector<CoverPosition> cover = {{0, 3, 3}, {0, 7, 7}, {1, 3, 3}};
    // Position leads and the term breaks ties, so both entries at position 3 come before the 7 of
    // term 0.
    auto cv = sort_cover_positions(std::move(cover), mode.get());
    ASSERT_TRUE(cv.ok());
    EXPECT_EQ((std::vector<std::uint64_t>{(*cv)[0].term, (*cv)[1].term, (*cv)[2].term}),
              (std::vector<std::uint64_t>{0, 1, 0}));
    EXPECT_EQ((*cv)[2].position, 7);

    // Prefix positions 5, 9 and 2, 5 give 2, 5, 9; a weighted word at 1 before
    // one at 4; at 7 the unweighted word first; equal words leave one.
    const std::uint16_t w1 = 0xC000 | 1, w7 = 0x4000 | 7;
    // The top two bits are flags and the rest is the position. Compared as plain numbers, w1 would
    // come last instead of first. The second 5 and the second 7 are dropped, while 7 and w7 both
    // stay because the whole words differ.
    auto words = sorted_unique_position_words({5, 9, 2, 5, 4, w1, w7, 7, 7}, mode.get());
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(*words, (std::vector<std::uint16_t>{w1, 2, 4, 5, 7, w7, 9}));
  }
  CancelToken token;
  token.cancel();
  // An empty list also reports the interruption instead of succeeding early.
  expect_interrupted(sort_ann_candidates({}, &token));
  expect_interrupted(sorted_unique_position_words({3, 1}, &token));
}

TEST(SelectOrders, OrderKeysOfTheKeyOnlyStage) {
  const Value N = Value::null();
  struct Case {
    std::vector<OrderKey> keys;
    std::vector<Row> rows;  // column 2 holds the input index
    std::vector<std::int64_t> order;
  };
  // The keys never name the third column, so the index stored there has no effect on the order and
  // only identifies the row.
  auto row = [](Value a, Value b, std::int64_t i) {
    return Row{std::move(a), std::move(b), Value::integer(i)};
  };
  // With two keys, the row holding 0 comes first, then the rows holding 1 are split by the second
  // column descending: 2 before 1, giving 1, 2, 0. Integer 1 and real 1.0 compare equal and keep
  // input order. Unlike top-k entries, these keys have no separate setting for NULLs.
  const Case cases[] = {
      {{{0, false, Collation::NoCase}},
       {row(Value::text("abc"), N, 0), row(Value::text("ABC"), N, 1), row(Value::text("b"), N, 2)},
       {0, 1, 2}},
      {{{0, true, Collation::NoCase}}, {row(Value::text("A"), N, 0), row(Value::text("b"), N, 1)}, {1, 0}},
      {{{0, false, Collation::Binary}, {1, true, Collation::Binary}},
       {row(Value::integer(1), Value::integer(1), 0), row(Value::integer(0), Value::integer(5), 1),
        row(Value::integer(1), Value::integer(2), 2)},
       {1, 2, 0}},
      // NULL is the smallest value: first ascending, last descending.
      {{{0, false, Collation::Binary}}, {row(Value::integer(1), N, 0), row(N, N, 1)}, {1, 0}},
      {{{0, true, Collation::Binary}}, {row(N, N, 0), row(Value::integer(1), N, 1)}, {1, 0}},
      {{{0, false, Collation::Binary}}, {row(Value::integer(1), N, 0), row(Value::real(1.0), N, 1)}, {0, 1}},
  };
  for (const Case& c : cases) {
    for (bool with : {false, true}) {
      TokenMode mode(with);
      auto sorted = sort_rows_by_order_keys(c.rows, c.keys, mode.get());
      ASSERT_TRUE(sorted.ok());
      std::vector<std::int64_t> got;
      for (const Row& r : *sorted) got.push_back(r[2].as_int());
      EXPECT_EQ(got, c.order) << mode.name();
    }
  }
}

TEST(SelectOrders, RankEntries) {
  struct Case {
    bool descending;
    std::vector<std::int64_t> order;
  };
  // Ranks 0.5 (row 7), 0.9 (row 3), 0.5 (row 2), 0 (row 1).
  const Case cases[] = {{true, {3, 2, 7, 1}}, {false, {1, 2, 7, 3}}};
  for (const Case& c : cases) {
    // The direction is folded into the key, so the sort itself is not told about it. Turning a key
    // back into a rank takes the same flag, as the 0.9 check below does.
    std::vector<RankEntry> entries = {{rank_key_of(0.5, c.descending), 7},
                                      {rank_key_of(0.9, c.descending), 3},
                                      {rank_key_of(0.5, c.descending), 2},
                                      {rank_key_of(0.0, c.descending), 1}};
    for (bool with : {false, true}) {
      TokenMode mode(with);
      // Only the positions are reordered; the entries stay in place and are read through perm.
      std::vector<Position> perm = identity_positions(entries.size());
      ASSERT_TRUE(sort_rank_positions(perm, entries, mode.get()).ok());
      std::vector<std::int64_t> got;
      for (Position p : perm) got.push_back(entries[p].row_id);
      EXPECT_EQ(got, c.order) << mode.name();
    }
    EXPECT_EQ(rank_of_key(entries[1].rank_key, c.descending), 0.9);
  }
  CancelToken token;
  token.cancel();
  std::vector<Position> none;
  expect_interrupted(sort_rank_positions(none, {}, &token));
}

TEST(KeyOrders, GroupsJoinPairsAndTermLists) {
  for (bool with : {false, true}) {
    TokenMode mode(with);
    // Keys -1 and 3 come first, then the two groups with key 5 in input order, "a" before "c",
    // which spells "bdac".
    std::vector<std::pair<std::int64_t, std::string>> groups = {{5, "a"}, {-1, "b"}, {5, "c"}, {3, "d"}};
    auto g = sort_groups_by_key(std::move(groups), mode.get());
    ASSERT_TRUE(g.ok());
    std::string seen;
    for (const auto& [k, s] : *g) seen += s;
    EXPECT_EQ(seen, "bdac") << mode.name();

    // Both pairs with key 4 come last, ordered by position 0 and then 2.
    std::vector<JoinKeyPair> pairs = {{4, 0}, {-2, 1}, {4, 2}, {0, 3}};
    auto p = sort_join_pairs(std::move(pairs), mode.get());
    ASSERT_TRUE(p.ok());
    std::vector<std::uint64_t> pos;
    for (const JoinKeyPair& jp : *p) pos.push_back(jp.position);
    EXPECT_EQ(pos, (std::vector<std::uint64_t>{1, 3, 0, 2}));

    // Only the length is compared. The lists of one and two elements lead, and the two of length
    // three keep their input order.
    std::vector<std::vector<std::int64_t>> lists = {{1, 2, 3}, {4}, {5, 6, 7}, {8, 9}};
    auto l = sort_lists_by_length(std::move(lists), mode.get());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)[0], std::vector<std::int64_t>{4});
    EXPECT_EQ((*l)[2], (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ((*l)[3], (std::vector<std::int64_t>{5, 6, 7}));
  }
}

TEST(WindowSort, WithoutASorterTheDriverAnswersUnsupported) {
  std::vector<Position> perm = identity_positions(3);
  // Passing a null sorter is allowed: the call returns an error of kind Unsupported, which callers
  // can test for.
  auto r = sort_driver_window(perm, WindowSortContext{}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(SqlError::Kind::Unsupported));
}

}  // namespace
}  // namespace viduvurar::sort
