// The grouped form of a SELECT block over hand-built rows: grouping keys,
// aggregates in items, HAVING with its retry on output names, ORDER BY,
// DISTINCT, OFFSET and LIMIT.
#include <gtest/gtest.h>

#include <cmath>

#include "select_test_util.hpp"
#include "sql/exec/aggregate/execute_aggregate.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// Parses the text, runs the grouped stage on the table's rows and renders names and rows, or the
// error, as one string. The input holds a pointer to the local statement, so `stmt` has to outlive
// the execute_aggregate call.
std::string run(const Table& t, std::string_view sql, const CancelToken* token = nullptr) {
  const sql::SelectStmt stmt = select_of(sql);
  BlockInput input{t.columns, &stmt, t.columns.size(), token};
  return render(execute_aggregate(t.rows, input));
}

// Groups come out in key order with NULL first, as the expected rows show, unless ORDER BY
// rearranges them. HAVING keeps a group when its condition is true, and a non-empty text such as
// 'a' counts as true while NULL does not. A negative LIMIT yields no rows and a negative OFFSET
// acts as 0.
TEST(ExecuteAggregate, GroupedQueries) {
  const Table s = s_table();
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT g, COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), MAX(v) FROM s GROUP BY g",
       "g, COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), MAX(v) | (None, 1, 1, 4, 4.0, 4, 4) ('a', 2, 2, 4, 2.0, 1, 3) "
       "('b', 2, 1, 5, 5.0, 5, 5) ('c', 1, 0, None, None, None, None)"},
      {"SELECT COUNT(*) FILTER (WHERE v > 2), COUNT(*) FILTER (WHERE g), SUM(v) FILTER (WHERE v % 2 = 1), "
       "COUNT(DISTINCT g), AVG(DISTINCT v % 2) AS a FROM s",
       ""},
      // Keys: an alias, an input column that wins over an alias, a position.
      {"SELECT g AS k, COUNT(*) FROM s GROUP BY k", "k, COUNT(*) | (None, 1) ('a', 2) ('b', 2) ('c', 1)"},
      {"SELECT v AS g, COUNT(*) FROM s GROUP BY g", "g, COUNT(*) | (4, 1) (1, 2) (None, 2) (None, 1)"},
      {"SELECT v % 2, COUNT(*) FROM s GROUP BY 1", "v % 2, COUNT(*) | (None, 2) (0, 1) (1, 3)"},
      {"SELECT g FROM s GROUP BY 0", "ERROR: invalid value: GROUP BY position 0 out of range"},
      {"SELECT g FROM s GROUP BY 2", "ERROR: invalid value: GROUP BY position 2 out of range"},
      {"SELECT *, g FROM s GROUP BY 1", "ERROR: unsupported: GROUP BY position references SELECT *"},
      // A column outside the keys takes its group's first row.
      {"SELECT g, id FROM s GROUP BY g", "g, id | (None, 4) ('a', 1) ('b', 2) ('c', 6)"},
      // HAVING: directly, on an output alias, on TEXT, without GROUP BY.
      {"SELECT g, SUM(v) AS total FROM s GROUP BY g HAVING total > 4", "g, total | ('b', 5)"},
      {"SELECT g, SUM(v) AS total FROM s GROUP BY g HAVING COUNT(*) > 1", "g, total | ('a', 4) ('b', 5)"},
      {"SELECT g FROM s GROUP BY g HAVING g", "g | ('a') ('b') ('c')"},
      {"SELECT COUNT(*) FROM s HAVING COUNT(*) > 10", "COUNT(*) |"},
      {"SELECT g FROM s GROUP BY g HAVING nosuch > 1", "ERROR: column 'nosuch' not found"},
      // ORDER BY: an aggregate (ties keep group order), a position, an alias.
      {"SELECT g FROM s GROUP BY g ORDER BY COUNT(*) DESC", "g | ('a') ('b') (None) ('c')"},
      {"SELECT g, SUM(v) FROM s GROUP BY g ORDER BY 2 DESC, 1", "g, SUM(v) | ('b', 5) (None, 4) ('a', 4) ('c', None)"},
      {"SELECT g, SUM(v) AS t FROM s GROUP BY g ORDER BY t", "g, t | ('c', None) (None, 4) ('a', 4) ('b', 5)"},
      {"SELECT g FROM s GROUP BY g ORDER BY 2", "ERROR: invalid value: ORDER BY position 2 out of range"},
      // DISTINCT, OFFSET, LIMIT.
      {"SELECT DISTINCT COUNT(*) AS n FROM s GROUP BY g", "n | (1) (2)"},
      {"SELECT DISTINCT COUNT(*) AS n FROM s GROUP BY g ORDER BY n DESC", "n | (2) (1)"},
      {"SELECT g FROM s GROUP BY g LIMIT -1", "g |"},
      {"SELECT g FROM s GROUP BY g LIMIT 2 OFFSET -5", "g | (None) ('a')"},
      {"SELECT g FROM s GROUP BY g OFFSET 3", "g | ('c')"},
      {"SELECT g FROM s GROUP BY g OFFSET 10", "g |"},
      // Substitution: CASE arms, an aggregate twice, arithmetic on a count.
      {"SELECT CASE WHEN COUNT(*) > 1 THEN 'many' ELSE MAX(g) END AS c FROM s GROUP BY g",
       "c | (None) ('many') ('many') ('c')"},
      {"SELECT SUM(v) / SUM(v) AS one, COUNT(*) + 1 AS n FROM s GROUP BY g HAVING SUM(v) > 4 AND g = 'b'",
       "one, n | (1, 3)"},
      {"SELECT * FROM s GROUP BY g", "ERROR: unsupported: SELECT * with GROUP BY"},
      {"SELECT sum(v, v) FROM s", "ERROR: unsupported: SUM with 2 args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // An empty `want` marks the case whose result is compared after the loop.
    if (*c.want) {
      EXPECT_EQ(run(s, c.sql), c.want);
    }
  }
  // The index is fixed, so a case inserted before this one would break the check. Over s, v > 2
  // holds for 3, 4 and 5; g is non-NULL in five rows; the odd v are 1, 3 and 5 with sum 9; g has
  // three distinct texts; and v % 2 has the distinct values 1 and 0, whose average is 0.5.
  EXPECT_EQ(run(s, cases[1].sql), "COUNT(*) FILTER (WHERE v > 2), COUNT(*) FILTER (WHERE g), "
                                  "SUM(v) FILTER (WHERE v % 2 = 1), COUNT(DISTINCT g), a | (3, 5, 9, 3, 0.5)");
}

// Without GROUP BY an empty input still forms one group, so a row comes back with count 0 and NULL
// for the other aggregates. With GROUP BY there are no groups and no rows.
TEST(ExecuteAggregate, NoInputRows) {
  const Table empty{s_table().columns, {}};
  EXPECT_EQ(run(empty, "SELECT COUNT(*), SUM(v), AVG(v), MAX(v), JSON_AGG(v) AS j FROM s"),
            "COUNT(*), SUM(v), AVG(v), MAX(v), j | (0, None, None, None, None)");
  EXPECT_EQ(run(empty, "SELECT COUNT(*) FROM s GROUP BY g"), "COUNT(*) |");
  // The same query over s is an error, but here no group exists to expand the star for, so just
  // the header appears.
  EXPECT_EQ(run(empty, "SELECT * FROM s GROUP BY g"), "* |");
  // A plain column takes its value from the group's first row; this group has none, so id is NULL.
  EXPECT_EQ(run(empty, "SELECT id, COUNT(*) FROM s"), "id, COUNT(*) | (None, 0)");
  // The ORDER BY position is checked even when there is nothing to sort.
  EXPECT_EQ(run(empty, "SELECT g FROM s GROUP BY g ORDER BY 3"), "ERROR: invalid value: ORDER BY position 3 out of range");
}

// Grouping compares normalised keys, while the output shows the key of the group's first row. That
// is why 1.0 and 1 form one group printed as 1.0, and why the order of the hand-built rows matters
// to the expected text.
TEST(ExecuteAggregate, KeysNormalisedAndTotallyOrdered) {
  const double nan = std::nan("");
  const Table reals{{column("k")}, {{R(1.0)}, {R(nan)}, {I(1)}, {R(-nan)}, {R(2.5)}}};
  // NaNs of either sign share one group, which sorts after 2.5.
  EXPECT_EQ(run(reals, "SELECT k, COUNT(*) FROM t GROUP BY k"), "k, COUNT(*) | (1.0, 2) (2.5, 1) (nan, 2)");

  const Table intervals{{column("k")}, {{IV(1, 0, 0)}, {IV(0, 30, 0)}, {IV(0, 1, 0)}}};
  // One month and 30 days are the same key, so the single day comes first with count 1, followed
  // by the pair with count 2.
  EXPECT_EQ(run(intervals, "SELECT COUNT(*) FROM t GROUP BY k"), "COUNT(*) | (1) (2)");

  const Table nocase{{column("k", sql::Collation::NoCase)}, {{T("b")}, {T("A")}, {T("a")}, {T("B")}, {N()}}};
  // The column's NoCase collation merges A with a and b with B. 'A' and 'b' are printed because
  // they come first in the rows.
  EXPECT_EQ(run(nocase, "SELECT k, COUNT(*) FROM t GROUP BY k"), "k, COUNT(*) | (None, 1) ('A', 2) ('b', 2)");
  // An explicit COLLATE overrides the column's collation, and position 1 carries it into the key.
  // Four texts then stay apart in byte order, capitals before small letters.
  EXPECT_EQ(run(nocase, "SELECT k COLLATE BINARY AS b, COUNT(*) FROM t GROUP BY 1"),
            "b, COUNT(*) | (None, 1) ('A', 1) ('B', 1) ('a', 1) ('b', 1)");
  // The collation also reaches the aggregates: the distinct counts are 2 under NoCase and 4 under
  // BINARY, both without the NULL. MAX finds b and B equal and returns the earlier 'b'.
  EXPECT_EQ(run(nocase, "SELECT COUNT(DISTINCT k), COUNT(DISTINCT k COLLATE BINARY) AS b, MAX(k) AS m FROM t"),
            "COUNT(DISTINCT k), b, m | (2, 4, 'b')");
}

}  // namespace
}  // namespace viduvurar::exec
