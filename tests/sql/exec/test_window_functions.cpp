// Window functions over partitions with ties: ranking, offsets, values and
// the frame-reading aggregates under every strategy, checked against
// recomputing each frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sql/exec/aggregate/aggregate_values.hpp"
#include "window_test_util.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;
using S = std::vector<std::string>;

// w(id, p, x) plus constant columns 3 = 1, 4 = 0, 5 = 2, 6 = 'a', 7 = NULL, 8 = -1.
std::vector<std::vector<Value>> w_rows() {
  const std::vector<std::vector<Value>> base = {
      {I(1), T("a"), I(10)}, {I(2), T("a"), I(10)}, {I(3), T("a"), I(20)}, {I(4), T("b"), I(5)}, {I(5), T("b"), N()}};
  auto rows = base;
  // Arguments are given as column numbers, so a constant such as the 1 in LAG(x, 1, 0) has to be a
  // column with the same value in each row.
  for (auto& r : rows) {
    r.push_back(I(1));
    r.push_back(I(0));
    r.push_back(I(2));
    r.push_back(T("a"));
    r.push_back(N());
    r.push_back(I(-1));
  }
  return rows;
}

// Writes the expected values in the form run_window returns, with an empty optional as "Null".
S window_ints(std::initializer_list<std::optional<std::int64_t>> v) {
  S out;
  for (const auto& x : v) out.push_back(x ? sql::debug_string(I(*x)) : "Null");
  return out;
}

TEST(WindowFunctions, OverPartitionsWithTies) {
  const auto rows = w_rows();
  // Partitioned by p and ordered by x. In partition b the NULL comes first, so row 5 precedes row
  // 4.
  const WindowShape by_p_x{{1}, {}, {{2}}};
  const WindowShape by_id{{}, {}, {{0}}};
  struct Case {
    const char* what;
    const char* name;
    // Column numbers, not values: {2, 3, 4} reads x, the constant 1 and the constant 0.
    std::vector<std::uint64_t> args;
    // Ranking and offset functions take FrameNotUsed. default_frame(true) runs from the
    // partition's start to the last peer, and default_frame(false) covers the whole partition.
    ResolvedFrame frame;
    WindowShape shape;
    // One entry per row in input order, or a single error text, since one failing row fails the
    // whole call. FIRST_VALUE(id) is 5 for both rows of b because the NULL row leads it, and AVG
    // there is 5.0 because the NULL is not counted.
    S expected;
  };
  const Case cases[] = {
      {"row_number", "row_number", {}, FrameNotUsed{}, by_p_x, window_ints({1, 2, 3, 2, 1})},
      {"rank", "RANK", {}, FrameNotUsed{}, by_p_x, window_ints({1, 1, 3, 2, 1})},
      {"dense_rank", "DENSE_RANK", {}, FrameNotUsed{}, by_p_x, window_ints({1, 1, 2, 2, 1})},
      {"sum, default frame: peers are in", "SUM", {2}, default_frame(true), by_p_x, window_ints({20, 20, 40, 5, {}})},
      {"sum, rows unbounded preceding", "SUM", {2}, rows_frame({}, 0, true), by_p_x, window_ints({10, 20, 40, 5, {}})},
      {"sum, 1 preceding and 1 following", "SUM", {2}, rows_frame(-1, 1, true), by_id, window_ints({20, 40, 35, 25, 5})},
      {"lag with default", "LAG", {2, 3, 4}, FrameNotUsed{}, by_id, window_ints({0, 10, 10, 20, 5})},
      {"lead by 2", "LEAD", {2, 5}, FrameNotUsed{}, by_id, window_ints({20, 5, {}, {}, {}})},
      {"lag by -1 is lead by 1", "LAG", {2, 8}, FrameNotUsed{}, by_id, window_ints({10, 20, 5, {}, {}})},
      {"lead with a NULL offset", "LEAD", {2, 7}, FrameNotUsed{}, by_id, window_ints({{}, {}, {}, {}, {}})},
      {"lag with a text offset", "LAG", {2, 6}, FrameNotUsed{}, by_id,
       {"ERROR: type mismatch: expected INTEGER, got TEXT"}},
      {"last_value: the last peer", "LAST_VALUE", {0}, default_frame(true), by_p_x, window_ints({2, 2, 3, 4, 5})},
      {"first_value: the partition's first row", "FIRST_VALUE", {0}, default_frame(true), by_p_x,
       window_ints({1, 1, 1, 5, 5})},
      {"count(*) running", "COUNT", {}, default_frame(true), by_p_x, window_ints({2, 2, 3, 2, 1})},
      {"count(x) whole partition", "COUNT", {2}, default_frame(false), WindowShape{{1}}, window_ints({3, 3, 3, 1, 1})},
      {"avg whole partition", "AVG", {2}, default_frame(false), WindowShape{{1}},
       {"Real(13.333333333333334)", "Real(13.333333333333334)", "Real(13.333333333333334)", "Real(5.0)",
        "Real(5.0)"}},
      {"max running by id", "MAX", {2}, default_frame(true), by_id, window_ints({10, 10, 20, 20, 20})},
      {"min sliding", "MIN", {2}, rows_frame(-1, 0, true), by_id, window_ints({10, 10, 10, 5, 5})},
      {"sum, range current row to unbounded following: peers are in", "SUM", {2}, RangeFrame{false, true}, by_p_x,
       window_ints({40, 40, 20, 5, 5})},  // (NULL sorts first)
      {"max, range current row to unbounded following", "MAX", {0}, RangeFrame{false, true}, by_p_x,
       window_ints({3, 3, 3, 4, 5})},
      {"rank without order by", "RANK", {}, FrameNotUsed{}, WindowShape{{1}},
       {"ERROR: window function 'RANK' requires ORDER BY"}},
      {"dense_rank without order by", "DENSE_RANK", {}, FrameNotUsed{}, WindowShape{{}},
       {"ERROR: window function 'DENSE_RANK' requires ORDER BY"}},
      {"ntile(0)", "NTILE", {4}, FrameNotUsed{}, by_id, {"ERROR: invalid value: NTILE argument must be a positive integer"}},
      {"ntile(2) per partition", "NTILE", {5}, FrameNotUsed{}, by_p_x, window_ints({1, 1, 2, 2, 1})},
      {"sum over text", "SUM", {1}, default_frame(true), by_id, {"ERROR: type mismatch: expected numeric, got TEXT"}},
      {"empty frames: 3 preceding to 5 preceding", "SUM", {2}, rows_frame(-3, -5, false), by_id,
       window_ints({{}, {}, {}, {}, {}})},
      {"count over empty frames is 0", "COUNT", {2}, rows_frame(1, -1, false), by_id, window_ints({0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_window(c.name, c.args, c.frame, c.shape, rows), c.expected);
  }
  // The missing ORDER BY is reported just when there is a row to rank, which is why the same call
  // fails in the table above.
  EXPECT_EQ(run_window("RANK", {}, FrameNotUsed{}, WindowShape{{1}}, {}), S{}) << "no rows, no error";
}

TEST(WindowFunctions, NtileBuckets) {
  // The counts repeat over the rows, so a single count acts as a constant argument. In the six-row
  // case below, the bucket size comes from the whole partition, 6 / 2 = 3, but filling starts at
  // the first row with a count. Rows 3 to 5 get bucket 1, the last row gets bucket 2, and the
  // later 99s have no effect.
  auto ntile = [](std::size_t n, std::vector<Value> counts) {
    std::vector<std::vector<Value>> rows;
    for (std::size_t i = 0; i < n; ++i) rows.push_back({I(static_cast<std::int64_t>(i)), counts[i % counts.size()]});
    return run_window("NTILE", {1}, FrameNotUsed{}, WindowShape{{}, {}, {{0}}}, rows);
  };
  // 10 rows in 4 buckets are 2 each with 2 left over, and the first two buckets take one extra
  // row.
  EXPECT_EQ(ntile(10, {I(4)}), window_ints({1, 1, 1, 2, 2, 2, 3, 3, 4, 4}));
  // With more buckets than rows each row gets its own, and the higher numbers stay unused.
  EXPECT_EQ(ntile(3, {I(20)}), window_ints({1, 2, 3}));
  // The count is read from the first non-NULL argument; rows before it stay NULL.
  EXPECT_EQ(ntile(6, {N(), N(), I(2), I(99), I(99), I(99)}), window_ints({{}, {}, 1, 1, 1, 2}));
  // With no count in the partition there is nothing to divide by, so the result is NULL and not an
  // error.
  EXPECT_EQ(ntile(3, {N()}), window_ints({{}, {}, {}}));
  // The argument must have the INTEGER type; a REAL with a whole value is refused like 0.
  EXPECT_EQ(ntile(2, {R(2.0)}), S{"ERROR: invalid value: NTILE argument must be a positive integer"});
}

TEST(WindowFunctions, SumOverflowIsTestedOnEachResultOnly) {
  const std::vector<std::vector<Value>> rows = {{I(1), I(kMax)}, {I(2), I(1)}, {I(3), I(-1)}};
  EXPECT_EQ(run_window("SUM", {1}, default_frame(false), WindowShape{}, rows),
            S(3, "Integer(9223372036854775807)"));
  // The running frame of the second row is kMax + 1, which does not fit, although the third row
  // would bring the sum back into range.
  EXPECT_EQ(run_window("SUM", {1}, default_frame(true), WindowShape{{}, {}, {{0}}}, rows),
            S{"ERROR: integer overflow"});
  auto with_real = rows;
  with_real.push_back({I(4), R(0.5)});
  // The integers now add up to 2^64 - 1, too large for INTEGER. The 0.5 beside them makes the
  // result REAL, so there is no overflow error, and 2^64 - 0.5 rounds to 2^64.
  with_real[2][1] = I(kMax);
  const S got = run_window("SUM", {1}, default_frame(false), WindowShape{}, with_real);
  EXPECT_EQ(got[0], "Real(18446744073709551616.0)");
}

// Every strategy must give what recomputing the frame from scratch gives.
// Offsets are relative to the row (-n for n PRECEDING); none is UNBOUNDED.
S recompute(std::string_view name, const std::vector<Value>& values, std::optional<std::int64_t> start,
            std::optional<std::int64_t> end) {
  S out;
  const std::int64_t n = static_cast<std::int64_t>(values.size());
  for (std::int64_t p = 0; p < n; ++p) {
    // Clamping keeps the start within 0..n. With start -2, row 0 begins at 0; with start 5, a row
    // near the end begins at n and has an empty frame.
    const std::int64_t s = start ? std::clamp<std::int64_t>(p + *start, 0, n) : 0;
    // The + 1 turns the inclusive SQL end into an exclusive one. Taking the maximum with s keeps
    // the iterator range below from running backwards when a frame is empty.
    const std::int64_t e = std::max(s, end ? std::clamp<std::int64_t>(p + *end + 1, 0, n) : n);
    std::vector<Value> frame(values.begin() + s, values.begin() + e);
    // Replaced by the branch that matches the name; a name outside these five would leave NULL.
    Result<Value, SqlError> r = Value::null();
    if (name == "SUM") r = aggregate_sum(frame, nullptr);
    if (name == "AVG") r = aggregate_avg(frame, nullptr);
    if (name == "COUNT") r = aggregate_count(frame, nullptr);
    // The flag picks the minimum when true and the maximum when false.
    if (name == "MIN") r = aggregate_min_max(frame, true, sql::Collation::Binary, nullptr);
    if (name == "MAX") r = aggregate_min_max(frame, false, sql::Collation::Binary, nullptr);
    out.push_back(outcome(r));
  }
  return out;
}

TEST(WindowFunctions, SlidingFramesEqualRecomputation) {
  // The samples are chosen to expose a running total that drifts. In the first, 1.0 is lost when
  // added to 1e17 in a double, so subtracting 1e17 later would not bring it back. In the fifth,
  // 2^53 + 1 has no exact double, so an early conversion to REAL would change the sum or the
  // comparison.
  const std::vector<std::vector<Value>> samples = {
      {R(0.1), R(0.2), R(0.3), R(0.4), R(1e17), R(1.0), R(-1e17), R(0.7)},
      {I(3), N(), R(0.25), I(-7), R(0.5), N(), I(11), R(1e-9), I(2)},
      {I(5), I(1), I(9), I(1), I(4), I(4), I(0), I(8)},
      {R(1.0), R(std::nan("")), R(2.0), I(3), R(-1.0)},  // NaN: the deque is not used
      {R(1.0), I((std::int64_t{1} << 53) + 1), R(9007199254740992.0), I(0)},  // inexact integer beside REAL
      {T("b"), T("a"), N(), T("c"), T("a")},
  };
  // (start, end, written with a PRECEDING start): frames sliding over the
  // row, and frames starting at or past it (to UNBOUNDED FOLLOWING too),
  // whose rows leave at the front.
  struct Frame {
    std::optional<std::int64_t> start, end;
    bool sliding;
  };
  const Frame frames[] = {{-1, 0, true},  {-2, 1, true},         {0, 2, false},  {-3, 0, true},
                          {0, {}, false}, {-2, {}, true},        {1, 3, false},  {2, {}, false},
                          {1, 1, false},  {{}, std::int64_t{1}, true}, {-1, -1, true}, {5, {}, false}};
  for (std::size_t si = 0; si < std::size(samples); ++si) {
    const auto& values = samples[si];
    std::vector<std::vector<Value>> rows;
    // Column 0 is the row number and the sole order key, so window order equals input order and
    // the results line up with recompute.
    for (std::size_t i = 0; i < values.size(); ++i) rows.push_back({I(static_cast<std::int64_t>(i)), values[i]});
    for (const Frame& f : frames)
      for (const char* name : {"SUM", "AVG", "COUNT", "MIN", "MAX"}) {
        // Sample 5 is text. run_window gives one error for the call while recompute gives an entry
        // per row, so the two could not be compared for SUM and AVG.
        if (si == 5 && (std::string_view(name) == "SUM" || std::string_view(name) == "AVG")) continue;
        const auto bound = [](std::optional<std::int64_t> b) { return b ? std::to_string(*b) : std::string("U"); };
        SCOPED_TRACE(std::string(name) + " sample " + std::to_string(si) + " frame " + bound(f.start) + "/" +
                     bound(f.end));
        // Frame offsets are 128 bits wide; an empty bound has to stay empty, since it means
        // UNBOUNDED.
        const auto wide = [](std::optional<std::int64_t> b) {
          return b ? std::optional<__int128>(*b) : std::optional<__int128>();
        };
        const S got =
            run_window(name, {1}, rows_frame(wide(f.start), wide(f.end), f.sliding), WindowShape{{}, {}, {{0}}}, rows);
        // The texts must be identical, so REAL results have to match as printed, with no tolerance
        // for rounding.
        EXPECT_EQ(got, recompute(name, values, f.start, f.end));
      }
  }
}

TEST(WindowFunctions, MinMaxKeepTheFirstOfEqualValuesUnderTheCollation) {
  // Under NOCASE "b" and "B" are equal and the first one met is kept. Under BINARY upper case
  // sorts first, "B" < "a" < "b", so MIN gives "B" and MAX gives "b".
  const std::vector<std::vector<Value>> rows = {{I(1), T("b")}, {I(2), T("B")}, {I(3), T("a")}};
  const WindowShape by_id{{}, {}, {{0}}};
  EXPECT_EQ(run_window("MAX", {1}, default_frame(false), by_id, rows, nullptr, sql::Collation::NoCase),
            S(3, "Text(\"b\")"));
  EXPECT_EQ(run_window("MAX", {1}, default_frame(false), by_id, rows, nullptr, sql::Collation::Binary),
            S(3, "Text(\"b\")"));
  EXPECT_EQ(run_window("MIN", {1}, default_frame(false), by_id, rows, nullptr, sql::Collation::Binary),
            S(3, "Text(\"B\")"));
  // The frame is the row and the one before it. Row 2 sees "b" and "B", a tie that keeps "b"; row
  // 3 sees "B" and "a" and takes "a".
  EXPECT_EQ(run_window("MIN", {1}, rows_frame(-1, 0, true), by_id, rows, nullptr, sql::Collation::NoCase),
            (S{"Text(\"b\")", "Text(\"b\")", "Text(\"a\")"}));
}

TEST(WindowFunctions, RankOverNaNAndNumbers) {
  const std::vector<std::vector<Value>> rows = {{R(1.0)}, {R(std::nan(""))}, {R(2.0)}, {R(std::nan(""))}};
  // The two NaN are peers after both numbers, so they share rank 3.
  EXPECT_EQ(run_window("RANK", {}, FrameNotUsed{}, WindowShape{{}, {}, {{0}}}, rows), window_ints({1, 3, 2, 3}));
}

TEST(WindowFunctions, TrippedTokenEndsTheCall) {
  const auto rows = w_rows();
  CancelToken token;
  token.cancel();
  // The result is the error alone: values computed before the stop are not returned.
  const S stopped = {"ERROR: " + sql::SqlError::interrupted().message()};
  // The three names stand for a ranking call, a sum and a minimum, and each has to notice the
  // token.
  for (const char* name : {"ROW_NUMBER", "SUM", "MIN"})
    EXPECT_EQ(run_window(name, {2}, rows_frame(-1, 0, true), WindowShape{{1}, {}, {{2}}}, rows, &token), stopped);
}

}  // namespace
}  // namespace viduvurar::exec
