// Window evaluation of a SELECT block over hand-built rows: calls found in
// the SELECT list, validated, computed and appended, then the block finished
// by a projection standing in for the pipeline; with aggregates or GROUP BY
// the grouping stage runs first.
#include <gtest/gtest.h>

#include <cmath>

#include "select_test_util.hpp"
#include "sql/exec/aggregate/window_grouping.hpp"
#include "sql/exec/window/eval_window.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// w(id, p, x) of the window examples.
Table w_table() {
  // Partition a holds a tie on x (10, 10, 20), which separates RANK from DENSE_RANK and ROWS from
  // RANGE frames. Partition b holds 5 and a NULL, which shows NULL placement and sums with no
  // input.
  return {{column("id"), column("p"), column("x")},
          {{I(1), T("a"), I(10)}, {I(2), T("a"), I(10)}, {I(3), T("a"), I(20)}, {I(4), T("b"), I(5)}, {I(5), T("b"), N()}}};
}


// The second run: checks that WHERE, GROUP BY and HAVING are gone and
// projects the extended rows (no ORDER BY here).
struct Rerun {
  std::span<const sql::ColumnDef> columns;
  const CancelToken* token = nullptr;
  int runs = 0;
  // width is the length of a row after the window values were appended to the table's columns. The
  // checks are EXPECT and not ASSERT, because a failed ASSERT returns without a value and this
  // operator must return a Result.
  Result<Projection, SqlError> operator()(std::vector<InputRow> rows, const sql::SelectStmt& stmt, std::size_t width) {
    ++runs;
    EXPECT_FALSE(stmt.where_clause.has_value());
    for (const auto& r : rows) EXPECT_EQ(r.size(), width);
    return project_rows(columns, stmt.columns, rows, eval::kNoParameters, token);
  }
};

std::string run_windows(const Table& t, std::string_view text, const CancelToken* token = nullptr) {
  const sql::SelectStmt stmt = select_of(text);
  // The input keeps the address of stmt, so stmt has to live until run_window_path returns. The
  // width passed is that of the rows before anything is appended.
  BlockInput input{t.columns, &stmt, t.columns.size(), token};
  Rerun rerun{t.columns, token};
  // std::ref makes the path call this very Rerun object instead of a copy.
  return render(run_window_path(t.rows, input, std::ref(rerun)));
}

// The values of a one-column result.
std::string values(const Table& t, std::string_view text) {
  // Cuts off the column name, so "r | (1) (2)" becomes "(1) (2)". Text without the separator, such
  // as an error, comes back whole, which lets one table of cases hold both values and refusals.
  const std::string r = run_windows(t, text);
  const auto bar = r.find(" | ");
  return bar == std::string::npos ? r : r.substr(bar + 3);
}

TEST(WindowEval, FunctionsOverPartitionsAndFrames) {
  const Table w = w_table();
  struct Case {
    const char* call;
    // One value per row in input order, not in window order. In partition b the NULL of row 5
    // sorts before the 5 of row 4, so ROW_NUMBER gives 2 for row 4 and 1 for row 5. The default
    // frame ends at the last peer, so both rows with x = 10 get SUM 20, while ROWS UNBOUNDED
    // PRECEDING gives 10 and then 20.
    const char* want;
  } cases[] = {
      {"ROW_NUMBER() OVER (PARTITION BY p ORDER BY x)", "(1) (2) (3) (2) (1)"},
      {"RANK() OVER (PARTITION BY p ORDER BY x)", "(1) (1) (3) (2) (1)"},
      {"DENSE_RANK() OVER (PARTITION BY p ORDER BY x)", "(1) (1) (2) (2) (1)"},
      {"SUM(x) OVER (PARTITION BY p ORDER BY x)", "(20) (20) (40) (5) (None)"},
      {"SUM(x) OVER (PARTITION BY p ORDER BY x ROWS UNBOUNDED PRECEDING)", "(10) (20) (40) (5) (None)"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", "(20) (40) (35) (25) (5)"},
      {"LAG(x, 1, 0) OVER (ORDER BY id)", "(0) (10) (10) (20) (5)"},
      {"LEAD(x, 2) OVER (ORDER BY id)", "(20) (5) (None) (None) (None)"},
      {"LAST_VALUE(id) OVER (PARTITION BY p ORDER BY x)", "(2) (2) (3) (4) (5)"},
      {"COUNT(*) OVER ()", "(5) (5) (5) (5) (5)"},
      {"row_number() OVER (ORDER BY x DESC)", "(2) (3) (1) (4) (5)"},
      {"ROW_NUMBER() OVER (ORDER BY x DESC NULLS FIRST)", "(3) (4) (2) (5) (1)"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN 3 PRECEDING AND 5 PRECEDING)", "(None) (None) (None) (None) (None)"},
      {"ROW_NUMBER() OVER (ORDER BY id RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)", "(1) (2) (3) (4) (5)"},
      {"1 + ROW_NUMBER() OVER (ORDER BY id)", "(2) (3) (4) (5) (6)"},
      // Refusals, each raised before anything is evaluated.
      {"NTH_VALUE(x, 2) OVER (ORDER BY id)", "ERROR: unsupported: window function: NTH_VALUE"},
      {"PERCENT_RANK() OVER (ORDER BY id)", "ERROR: unsupported: window function: PERCENT_RANK"},
      {"NTILE(0) OVER (ORDER BY id)", "ERROR: invalid value: NTILE argument must be a positive integer"},
      {"RANK() OVER (PARTITION BY p)", "ERROR: window function 'RANK' requires ORDER BY"},
      {"SUM(x) OVER (ORDER BY id RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)",
       "ERROR: unsupported: RANGE with numeric offset"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND 1 PRECEDING)",
       "ERROR: invalid value: invalid window frame bounds"},
      {"SUM(x) OVER (ORDER BY id ROWS x PRECEDING)",
       "ERROR: invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"SUM(x) OVER (ORDER BY id ROWS 1.5 PRECEDING)",
       "ERROR: invalid value: ROWS frame offset must be a nonnegative integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(values(w, std::string("SELECT ") + c.call + " AS r FROM w"), c.want);
  }
}

TEST(WindowEval, NamesRowsAndSharedSorts) {
  const Table w = w_table();
  // Unaliased calls keep their text as the column name; two equal calls
  // are two columns; plain columns pass through.
  EXPECT_EQ(run_windows(w, "SELECT id, ROW_NUMBER() OVER (ORDER BY id DESC) AS a, ROW_NUMBER() OVER (ORDER BY id DESC) AS b, "
                   "MAX(x) OVER (PARTITION BY p) AS m FROM w"),
            "id, a, b, m | (1, 5, 5, 20) (2, 4, 4, 20) (3, 3, 3, 20) (4, 2, 2, 5) (5, 1, 1, 5)");
  const std::string named = run_windows(w, "SELECT row_number() OVER (ORDER BY id) FROM w");
  // The expected column name is printed from the parsed call, so the test does not fix the
  // printer's spelling.
  const sql::SelectStmt written = select_of("SELECT row_number() OVER (ORDER BY id) FROM w");
  EXPECT_EQ(named, sql::expr_to_sql(**written.columns[0].expr) + " | (1) (2) (3) (4) (5)");
  // No rows: the names only, but invalid calls still fail.
  const Table empty{w.columns, {}};
  // RANK without ORDER BY fails over w's rows but passes here: with no rows that check is not
  // reached. The argument count of NTILE below is refused even so.
  EXPECT_EQ(run_windows(empty, "SELECT *, RANK() OVER (PARTITION BY p) AS r FROM w"), "id, p, x, r |");
  EXPECT_EQ(run_windows(empty, "SELECT NTILE() OVER (ORDER BY id) FROM w"),
            "ERROR: parse error: invalid number of arguments for NTILE");
}

TEST(WindowEval, TotalOrderAndExactSums) {
  const double nan = std::nan("");
  const Table reals{{column("id"), column("v")}, {{I(1), R(1.0)}, {I(2), R(nan)}, {I(3), R(2.0)}}};
  // NaN sorts after every other number, so 2.0 ranks second and NaN third.
  EXPECT_EQ(values(reals, "SELECT RANK() OVER (ORDER BY v) FROM t"), "(1) (3) (2)");
  const Table big{{column("id"), column("a")}, {{I(1), I(kMax)}, {I(2), I(1)}, {I(3), I(-1)}}};
  // The total passes kMax + 1 on its way but ends at kMax, which fits, so there is no error.
  EXPECT_EQ(values(big, "SELECT SUM(a) OVER () FROM t"),
            "(9223372036854775807) (9223372036854775807) (9223372036854775807)");
  // With ORDER BY the frame of row 2 ends at kMax + 1. That is a result in its own right, so the
  // whole statement fails.
  EXPECT_EQ(values(big, "SELECT SUM(a) OVER (ORDER BY id) FROM t"), "ERROR: integer overflow");
}

TEST(WindowEval, GroupingStageBeforeWindows) {
  const Table s = s_table();
  // The sums are ranked after grouping: 5 is first, the two 4s share rank 2, and the NULL sum of
  // group c comes last under DESC with rank 4, as rank 3 is skipped.
  EXPECT_EQ(run_windows(s, "SELECT g, SUM(v), RANK() OVER (ORDER BY SUM(v) DESC) AS r FROM s GROUP BY g"),
            "g, SUM(v), r | (None, 4, 2) ('a', 4, 2) ('b', 5, 1) ('c', None, 4)");
  // HAVING on an output alias beside a window call.
  EXPECT_EQ(run_windows(s, "SELECT g, COUNT(*) AS cnt, ROW_NUMBER() OVER (ORDER BY g) AS n FROM s GROUP BY g HAVING cnt > 1"),
            "g, cnt, n | ('a', 2, 1) ('b', 2, 2)");
  // Aggregates without GROUP BY give one row, so the window sees a single row and numbers it 1.
  EXPECT_EQ(run_windows(s, "SELECT COUNT(*), ROW_NUMBER() OVER () AS n FROM s"), "COUNT(*), n | (6, 1)");
  EXPECT_EQ(run_windows(s, "SELECT COUNT(*), ROW_NUMBER() OVER () AS n FROM s GROUP BY g"),
            "COUNT(*), n | (1, 1) (2, 2) (2, 3) (1, 4)");
  // An aggregate inside a window call's arguments is hoisted too.
  EXPECT_EQ(run_windows(s, "SELECT g, SUM(SUM(v)) OVER () AS t FROM s GROUP BY g"),
            "g, t | (None, 13) ('a', 13) ('b', 13) ('c', 13)");
  EXPECT_EQ(run_windows(s, "SELECT *, ROW_NUMBER() OVER () FROM s GROUP BY g"), "ERROR: unsupported: SELECT * with GROUP BY");
  const Table empty{s.columns, {}};
  // No input still makes one group when GROUP BY is absent, with count 0 and row number 1. With
  // GROUP BY, as in the next check, there are no groups and so no rows to number.
  EXPECT_EQ(run_windows(empty, "SELECT COUNT(*), ROW_NUMBER() OVER () AS n FROM s"), "COUNT(*), n | (0, 1)");
  EXPECT_EQ(run_windows(empty, "SELECT COUNT(*), ROW_NUMBER() OVER () AS n FROM s GROUP BY g"), "COUNT(*), n |");
}

}  // namespace
}  // namespace viduvurar::exec
