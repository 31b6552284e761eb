// Frame bounds, peer groups, the window sort and the partition cut.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/sort/interruptible.hpp"
#include "window_test_util.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// Checks the steps between a window specification and the values of a call: sorting row positions
// by key, cutting that order into partitions, finding peers and turning a frame into a range of
// positions. Key rows hold the partition keys first and the order keys after them, so several
// functions take the number of leading partition keys. Frames and partitions are half-open ranges,
// while peer groups name their last member. The last test covers calls that share a sort, which is
// built on first use and dropped after its last user.
TEST(WindowFrame, BoundsAreClampedHalfOpenRanges) {
  // Far outside 64 bits, so adding it to a position works only in 128-bit arithmetic before the
  // clamp.
  const __int128 huge = static_cast<__int128>(1) << 100;
  struct Case {
    const char* what;
    // Offsets are relative to the row: negative is PRECEDING, 0 is the current row, and an empty
    // bound is UNBOUNDED.
    ResolvedFrame frame;
    // p is the row's position within its partition and n is the partition's size.
    std::size_t p, n;
    // The end is one past the last row. For -2..1 at p = 9 of 10 the raw range is 7 to 11, clamped
    // to {7, 10}. For 0..-1 at p = 4 both ends are 4, which is an empty range.
    FrameRange expected;
  };
  const Case cases[] = {
      {"2 preceding .. 1 following at the start", rows_frame(-2, 1, true), 0, 10, {0, 2}},
      {"2 preceding .. 1 following at the end", rows_frame(-2, 1, true), 9, 10, {7, 10}},
      {"5 preceding .. 2 preceding before the partition", rows_frame(-5, -2, false), 1, 10, {0, 0}},
      {"3 following .. unbounded after the partition", rows_frame(3, {}, false), 8, 10, {10, 10}},
      {"unbounded both", rows_frame({}, {}, false), 4, 10, {0, 10}},
      {"current row .. 1 preceding is empty", rows_frame(0, -1, false), 4, 10, {4, 4}},
      {"offsets near 2^100 do not overflow", rows_frame(-huge, huge, true), 4, 10, {0, 10}},
      {"huge following start", rows_frame(huge, {}, false), 4, 10, {10, 10}},
      {"no rows", rows_frame(-1, 1, true), 0, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frame_bounds(c.frame, c.p, c.n, {}), c.expected);
  }
  // RANGE frames read the peer groups: positions 0-1, 2, 3-5.
  const std::vector<PeerGroup> peers = {{0, 1}, {0, 1}, {2, 2}, {3, 5}, {3, 5}, {3, 5}};
  const struct {
    // The two flags say whether the start and the end are unbounded; a false flag stops at the
    // edge of the current row's peer group. At p = 4 the peers are 3-5, so {false, false} gives
    // {3, 6} and {true, false} gives {0, 6}.
    RangeFrame frame;
    std::size_t p;
    FrameRange expected;
  } ranges[] = {
      {{true, false}, 0, {0, 2}}, {{true, false}, 4, {0, 6}}, {{false, false}, 4, {3, 6}},
      {{false, true}, 2, {2, 6}}, {{false, false}, 1, {0, 2}}, {{true, true}, 3, {0, 6}},
  };
  for (const auto& r : ranges) EXPECT_EQ(frame_bounds(r.frame, r.p, peers.size(), peers), r.expected) << r.p;
  // A call that reads no frame has no bounds to compute, so asking for them is an internal failure
  // that throws, not an SqlError.
  EXPECT_THROW(frame_bounds(FrameNotUsed{}, 0, 1, {}), InternalFailure);
}

TEST(WindowFrame, PeerGroupsUseTheTotalOrderAndCollations) {
  struct Case {
    const char* what;
    std::vector<Value> keys;  // one ORDER BY key per row, already in window order
    sql::Collation collation;
    // First and last position of each row's peer group, both inclusive: {0, 1} is a group of two.
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  };
  const Case cases[] = {
      {"ties", {I(1), I(1), I(2)}, sql::Collation::Binary, {{0, 1}, {0, 1}, {2, 2}}},
      {"integer equals real", {I(1), R(1.0), R(1.5)}, sql::Collation::Binary, {{0, 1}, {0, 1}, {2, 2}}},
      {"NaN equals only NaN", {R(2.0), R(std::nan("")), R(std::nan(""))}, sql::Collation::Binary,
       {{0, 0}, {1, 2}, {1, 2}}},
      {"NULLs are peers", {N(), N(), I(0)}, sql::Collation::Binary, {{0, 1}, {0, 1}, {2, 2}}},
      {"nocase", {T("a"), T("A"), T("b")}, sql::Collation::NoCase, {{0, 1}, {0, 1}, {2, 2}}},
      {"binary", {T("a"), T("A"), T("b")}, sql::Collation::Binary, {{0, 0}, {1, 1}, {2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<Value>> key_rows;
    std::vector<RowIndex> rows;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      // A constant partition key stands ahead of the order key. The argument 1 below tells
      // compute_peer_groups to skip it, and the collations cover the order keys alone.
      key_rows.push_back({T("partition"), c.keys[i]});
      rows.push_back(i);
    }
    const sql::Collation collations[] = {c.collation};
    auto peers = compute_peer_groups(rows, key_rows, 1, collations, nullptr);
    ASSERT_TRUE(peers.ok());
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& g : *peers) got.emplace_back(g.first, g.last);
    EXPECT_EQ(got, c.expected);
    // Without ORDER BY keys the whole partition is one peer group.
    auto whole = compute_peer_groups(rows, key_rows, 2, {}, nullptr);
    ASSERT_TRUE(whole.ok());
    for (const auto& g : *whole) EXPECT_EQ(std::make_pair(g.first, g.last), std::make_pair(std::size_t{0}, rows.size() - 1));
  }
}

TEST(WindowRowOrder, NullPlacementPartitionsAndCollations) {
  // ROW_NUMBER shows the window order: rows are (id, b, p).
  const std::vector<std::vector<Value>> rows = {
      {I(1), I(2), T("a")}, {I(2), N(), T("A")}, {I(3), I(1), N()}, {I(4), N(), T("a")}, {I(5), I(3), N()}};
  using S = std::vector<std::string>;
  // A shape lists partition columns, their collations, then order keys as column, descending,
  // nulls_first. Ascending by b, the window order is ids 2, 4, 3, 1, 5, so the numbers read back
  // in input order are 4, 1, 3, 2, 5.
  auto rn = [&](WindowShape shape) { return run_window("ROW_NUMBER", {}, FrameNotUsed{}, shape, rows); };
  auto ints = [](std::initializer_list<std::int64_t> v) {
    S out;
    for (auto x : v) out.push_back(sql::debug_string(I(x)));
    return out;
  };
  EXPECT_EQ(rn({{}, {}, {{1}}}), ints({4, 1, 3, 2, 5})) << "ascending: NULLs first, ties in input order";
  EXPECT_EQ(rn({{}, {}, {{1, true}}}), ints({2, 4, 3, 5, 1})) << "descending: NULLs last";
  EXPECT_EQ(rn({{}, {}, {{1, true, true}}}), ints({4, 1, 5, 2, 3})) << "descending NULLS FIRST";
  EXPECT_EQ(rn({{}, {}, {{1, false, false}}}), ints({2, 4, 1, 5, 3})) << "ascending NULLS LAST";
  // The two NULLs of p fall into one partition, so ids 3 and 5 are numbered 1 and 2 there. Under
  // NOCASE ids 1, 2 and 4 form the other one.
  EXPECT_EQ(rn({{2}, {sql::Collation::NoCase}, {{0}}}), ints({1, 2, 1, 3, 2})) << "NOCASE: a and A share";
  EXPECT_EQ(rn({{2}, {sql::Collation::Binary}, {{0}}}), ints({1, 1, 1, 2, 2})) << "BINARY: A apart";
  EXPECT_EQ(rn({}), ints({1, 2, 3, 4, 5})) << "no keys: input order";
}

TEST(WindowRowOrder, TiesKeepInputOrderWithAndWithoutAToken) {
  // 5000 rows share at most 14 distinct keys, NULL and the remainders 0 to 12, so long runs of
  // ties are certain.
  const std::size_t n = 5000;
  std::vector<std::vector<Value>> key_rows;
  for (std::size_t i = 0; i < n; ++i)
    key_rows.push_back({i % 7 == 0 ? N() : I(static_cast<std::int64_t>((i * 7919) % 13))});
  std::vector<sql::OrderByItem> items(1);
  items[0].expr = col(0);
  const sql::Collation collations[] = {sql::Collation::Binary};
  const WindowSortContext ctx{key_rows, items, collations};
  // Walks neighbouring positions: a key may not be greater than the next one, and where two are
  // equal the earlier input row must come first. Together these leave exactly one valid order.
  auto check = [&](std::span<const Position> order) {
    ASSERT_EQ(order.size(), n);
    for (std::size_t i = 1; i < n; ++i) {
      const auto c = window_key_comparator(ctx, order[i - 1], order[i]);
      ASSERT_TRUE(c <= 0) << "out of order at " << i;
      if (c == 0) {
        ASSERT_LT(order[i - 1], order[i]) << "ties in input order at " << i;
      }
    }
  };
  std::vector<Position> plain = sort::identity_positions(n);
  WindowRowsSorter sorter;
  // The sorter without a token and the token-aware call below must agree, so that passing a token
  // never changes a result.
  ASSERT_TRUE(sort::sort_driver_window(plain, ctx, &sorter).ok());
  check(plain);
  // A token that is never cancelled, so the interruptible path runs to its end.
  CancelToken idle;
  std::vector<Position> chunked = sort::identity_positions(n);
  ASSERT_TRUE(sort_window_rows(chunked, ctx, &idle).ok());
  check(chunked);
  EXPECT_EQ(plain, chunked);

  CancelToken tripped;
  tripped.cancel();
  std::vector<Position> stopped = sort::identity_positions(n);
  const auto r = sort_window_rows(stopped, ctx, &tripped);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
  // plain is already a finished order, so cutting it would work but for the cancelled token.
  auto parts = cut_partitions(plain, key_rows, 1, collations, &tripped);
  EXPECT_FALSE(parts.ok());
}

TEST(WindowRowOrder, KeyEvaluationAndMatrixErrors) {
  const std::vector<std::vector<Value>> rows = {{I(1)}};
  // The row has one value and this key reads column 3, so evaluation has to report an error
  // instead of reading past the row.
  const sql::Expr outside = col(3);
  const sql::Expr* keys[] = {&outside};
  auto r = evaluate_window_keys(keys, rows, eval::RowContext{}, nullptr);
  EXPECT_FALSE(r.ok());
  ValueMatrix m;
  // Half the maximum times 3 does not fit in size_t. Without the check the product would wrap to a
  // small size.
  const auto big = m.reset(std::numeric_limits<std::size_t>::max() / 2, 3);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "invalid value: window temporary size overflow");
  // A window without keys still has rows, so a matrix of zero columns keeps its row count. Row 1
  // is then a valid empty span, and row 2 is out of range.
  ASSERT_TRUE(m.reset(2, 0).ok());
  EXPECT_EQ(m.rows(), 2u);
  EXPECT_TRUE(window_matrix_row(m, 1).empty());
  EXPECT_THROW(window_matrix_row(m, 2), InternalFailure);
}

}  // namespace
}  // namespace viduvurar::exec

namespace viduvurar::exec {
namespace {

using namespace test;

// An unset nulls_first leaves the placement to the direction, which is how specs 0 and 2 differ in
// writing from specs 1 and 3.
sql::OrderByItem order_item(sql::Expr e, bool descending = false, std::optional<bool> nulls_first = std::nullopt) {
  sql::OrderByItem item;
  item.expr = std::move(e);
  item.descending = descending;
  item.nulls_first = nulls_first;
  return item;
}

TEST(WindowSortGroups, SharingFollowsTheEffectiveKeys) {
  auto spec = [](std::vector<sql::Expr> partition, std::vector<sql::OrderByItem> order) {
    sql::WindowSpec s;
    s.partition_by = std::move(partition);
    s.order_by = std::move(order);
    return s;
  };
  // Column 0 compares as BINARY already, so writing the collation out changes the expression but
  // not the effective key.
  const sql::Expr collated_a = sql::Expr{sql::ex::Collate{col(0), sql::Collation::Binary}};
  const sql::WindowSpec specs[] = {
      spec({col(0)}, {order_item(col(1))}),                          // 0
      spec({collated_a}, {order_item(col(1), false, true)}),         // 1: same effective keys as 0
      spec({}, {order_item(col(1), true)}),                          // 2
      spec({}, {order_item(col(1), true, false)}),                   // 3: DESC puts NULLs last anyway
      spec({}, {order_item(sql::make_literal(I(1)))}),               // 4: not a column
      spec({}, {order_item(sql::make_literal(I(1)))}),               // 5: never shared
      spec({}, {}),                                                  // 6
      spec({}, {}),                                                  // 7: shares with 6
      spec({col(0, sql::Collation::NoCase)}, {order_item(col(1))}),  // 8: another collation
  };
  // The index in this list is the call number used below. The pointers refer into specs, which
  // must stay alive.
  std::vector<const sql::WindowSpec*> ptrs;
  for (const auto& s : specs) ptrs.push_back(&s);
  auto g = group_window_calls(ptrs, eval::empty_column_scope(), nullptr);
  ASSERT_TRUE(g.ok());
  // Groups are numbered by first appearance. Specs 4 and 5 look alike but get groups 2 and 3,
  // since an order key that is not a column is not shared.
  const std::vector<std::size_t> expected = {0, 0, 1, 1, 2, 3, 4, 4, 5};
  EXPECT_EQ(g->group_of_call, expected);
  ASSERT_EQ(g->groups.size(), 6u);
  // The highest call number in the group, which decides when the sort can be dropped: calls 0 and
  // 1 give 1, calls 6 and 7 give 7.
  EXPECT_EQ(g->groups[0].last_user, 1u);
  EXPECT_EQ(g->groups[4].last_user, 7u);

  // Built once, on first use; released only after the last user.
  const std::vector<std::vector<Value>> rows = {{T("b"), I(2)}, {T("a"), I(1)}, {T("b"), I(1)}};
  auto first = prepare_sort_group(*g, 0, specs[0], rows, eval::empty_column_scope(), eval::RowContext{}, nullptr);
  ASSERT_TRUE(first.ok());
  // Sorted by column 0 and then column 1, the rows are ("a", 1), ("b", 1), ("b", 2), which are
  // input rows 1, 2, 0. The partitions below are ranges within this order, not input row numbers.
  EXPECT_EQ((*first)->order, (std::vector<Position>{1, 2, 0}));
  EXPECT_EQ((*first)->partitions, (std::vector<FrameRange>{{0, 1}, {1, 3}}));
  // Call 0 is not the last user, so the sort has to survive for call 1.
  release_sort_group(*g, 0);
  EXPECT_TRUE(g->groups[0].built);
  auto again = prepare_sort_group(*g, 1, specs[1], rows, eval::empty_column_scope(), eval::RowContext{}, nullptr);
  ASSERT_TRUE(again.ok());
  // Equal pointers show that call 1 got the sort built for call 0 and not a second one.
  EXPECT_EQ(*again, *first);
  release_sort_group(*g, 1);
  EXPECT_TRUE(g->groups[0].released);
  // Releasing empties the key rows, so their memory does not wait for the remaining groups.
  EXPECT_TRUE(g->groups[0].key_rows.empty());

  CancelToken tripped;
  tripped.cancel();
  EXPECT_FALSE(group_window_calls(ptrs, eval::empty_column_scope(), &tripped).ok());
}

}  // namespace
}  // namespace viduvurar::exec
