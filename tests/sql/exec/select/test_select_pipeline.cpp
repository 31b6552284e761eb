// The general SELECT path over one table, on a read snapshot and inside the
// write transaction: WHERE truth, the four plain routes, LIMIT and OFFSET,
// DISTINCT, errors that must fail (or must not), subqueries evaluated up
// front, and the refusals that come before anything else.
#include "select_fixture.hpp"

namespace viduvurar::exec {
namespace {

using testing::SelectTest;
using V = sql::Value;

class SelectPipeline : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    make("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT COLLATE NOCASE)");
    make("CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER)");
    insert("t", {{V::integer(1), V::integer(0), V::text("abc")},
                 {V::integer(2), V::integer(1), V::text("ABC")},
                 {V::integer(3), V::null(), V::text("b")}});
    insert("u", {{V::integer(1), V::integer(1)}, {V::integer(2), V::integer(5)}});
  }

  // Both transaction kinds give `expected` (rows rendered) or the error text.
  void expect_both(std::string_view sql_text, const std::vector<std::string>& expected) {
    for (bool write : {false, true}) {
      auto r = write ? in_write(sql_text) : read(sql_text);
      ASSERT_TRUE(r.ok()) << sql_text << (write ? " (write)" : " (read)") << ": " << r.error().message();
      EXPECT_EQ(render(r->rows), expected) << sql_text << (write ? " (write)" : " (read)");
    }
  }
  void expect_error(std::string_view sql_text, std::string_view message) {
    for (bool write : {false, true}) {
      auto r = write ? in_write(sql_text) : read(sql_text);
      ASSERT_FALSE(r.ok()) << sql_text;
      EXPECT_EQ(r.error().message(), message) << sql_text << (write ? " (write)" : " (read)");
    }
  }
};

TEST_F(SelectPipeline, RowsAndShapes) {
  struct Case {
    const char* sql;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      // Truth of WHERE: NULL and 0 drop, any other value keeps.
      {"SELECT id FROM t WHERE 'x'", {"1", "2", "3"}},
      {"SELECT id FROM t WHERE 0.0", {"1", "2", "3"}},
      {"SELECT id FROM t WHERE NULL", {}},
      {"SELECT id FROM t WHERE 0", {}},
      {"SELECT id FROM t WHERE a", {"2"}},
      {"SELECT id FROM t WHERE a = 0 OR b = 'b'", {"1", "3"}},
      // Input-ordered: NULL smallest, DESC moves only non-NULLs, NULLS clauses.
      {"SELECT id FROM t ORDER BY a", {"3", "1", "2"}},
      {"SELECT id FROM t ORDER BY a DESC", {"2", "1", "3"}},
      {"SELECT id FROM t ORDER BY a NULLS LAST", {"1", "2", "3"}},
      {"SELECT id FROM t ORDER BY a DESC NULLS FIRST", {"3", "2", "1"}},
      {"SELECT id FROM t ORDER BY -id LIMIT 2", {"3", "2"}},
      // NOCASE column: ties keep input order; COLLATE BINARY separates them.
      {"SELECT id FROM t ORDER BY b", {"1", "2", "3"}},
      {"SELECT id FROM t ORDER BY b COLLATE BINARY", {"2", "1", "3"}},
      // Output-ordered: by alias and position, and an input expression after it.
      {"SELECT a AS x, id FROM t ORDER BY x DESC, id + 1", {"1|2", "0|1", "NULL|3"}},
      {"SELECT id, a FROM t ORDER BY 2 LIMIT 1 OFFSET 1", {"1|0"}},
      // LIMIT and OFFSET.
      {"SELECT id FROM t LIMIT 2", {"1", "2"}},
      {"SELECT id FROM t LIMIT 2 OFFSET 2", {"3"}},
      {"SELECT id FROM t LIMIT -5", {}},
      {"SELECT id FROM t LIMIT 0", {}},
      {"SELECT id FROM t OFFSET -1", {"1", "2", "3"}},
      {"SELECT id FROM t OFFSET 3", {}},
      {"SELECT id FROM t LIMIT 9223372036854775807 OFFSET 1", {"2", "3"}},
      // DISTINCT: first of equal rows under the column's NOCASE collation.
      {"SELECT DISTINCT b FROM t WHERE id < 3", {"abc"}},
      {"SELECT DISTINCT a IS NULL FROM t", {"FALSE", "TRUE"}},
      {"SELECT DISTINCT b FROM t ORDER BY b DESC", {"b", "abc"}},
      // * and qualified columns.
      {"SELECT * FROM t WHERE id = 2", {"2|1|ABC"}},
      {"SELECT t.b, id * 10 FROM t WHERE t.id = 3", {"b|30"}},
      // Uncorrelated subqueries, evaluated once.
      {"SELECT id FROM t WHERE a IN (SELECT x FROM u)", {"2"}},
      {"SELECT id FROM t WHERE a NOT IN (SELECT x FROM u WHERE x > 1)", {"1", "2"}},
      {"SELECT id, (SELECT x FROM u WHERE x < 3) FROM t WHERE id = 1", {"1|1"}},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE x = 5) AND id = 1", {"1"}},
      {"SELECT id FROM t WHERE a = ANY (SELECT x FROM u) ", {"2"}},
      // Joins: the joined rows go through the same pipeline.
      {"SELECT t.id, u.x FROM t JOIN u ON t.a = u.x", {"2|1"}},
      {"SELECT t.id, u.id FROM t LEFT JOIN u ON t.a = u.x WHERE t.id < 3 ORDER BY t.id DESC", {"2|1", "1|NULL"}},
      {"SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.id = b.id + 1 ORDER BY 1 LIMIT 1", {"2|1"}},
      {"SELECT t.id FROM t JOIN u ON t.id = u.id WHERE u.x IN (SELECT x FROM u WHERE x > 1)", {"2"}},
  };
  for (const Case& c : cases) expect_both(c.sql, c.rows);
}

TEST_F(SelectPipeline, Errors) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"SELECT id, a, b FROM t ORDER BY 4", "invalid value: ORDER BY position 4 out of range"},
      {"SELECT id, a, b FROM t WHERE 0 ORDER BY 4", "invalid value: ORDER BY position 4 out of range"},
      {"SELECT a FROM t LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT a FROM t LIMIT 2.5", "type mismatch: expected INTEGER, got REAL"},
      {"SELECT * FROM nosuch", "table 'nosuch' not found"},
      {"SELECT * FROM Missing_Table", "table 'Missing_Table' not found"},
      {"SELECT * FROM nosuch JOIN json_each('{}') ON true",
       "unsupported: table function on the right side of JOIN: json_each"},
      {"SELECT id FROM t WHERE a = (SELECT x FROM u)", "scalar subquery returned more than one row"},
      {"SELECT id FROM t WHERE a IN (SELECT x, id FROM u)", "subquery must return exactly one column"},
      // A WHERE failure fails the query whatever LIMIT would keep.
      {"SELECT id FROM t WHERE 1 / (a - 1) = 1 LIMIT 1", "division by zero"},
      // A list failure on a row OFFSET skips fails the paths that project every row.
      {"SELECT DISTINCT 1 / a FROM t WHERE a IS NOT NULL OFFSET 1", "division by zero"},
      {"SELECT 1 / a AS q FROM t WHERE a IS NOT NULL ORDER BY q OFFSET 1", "division by zero"},
      {"SELECT id, b FROM t ORDER BY nosuch", "column 'nosuch' not found"},
      {"SELECT * FROM t JOIN nosuch ON true", "table 'nosuch' not found"},
  };
  for (const Case& c : cases) expect_error(c.sql, c.message);
  // ... and not the paths that project only what remains.
  expect_both("SELECT 1 / a FROM t WHERE a IS NOT NULL OFFSET 1", {"1"});
  expect_both("SELECT 1 / a FROM t WHERE a IS NOT NULL ORDER BY id DESC LIMIT 1", {"1"});
}

TEST_F(SelectPipeline, ColumnNames) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t LIMIT -5", {"a"}},
      {"SELECT * FROM t LIMIT 0", {"id", "a", "b"}},
      {"SELECT id AS k, a + 1 FROM t WHERE 0", {"k", "a + 1"}},
      {"SELECT DISTINCT b AS name FROM t ORDER BY name", {"name"}},
  };
  for (const Case& c : cases) {
    for (bool write : {false, true}) {
      auto r = write ? in_write(c.sql) : read(c.sql);
      ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
      EXPECT_EQ(r->names, c.names) << c.sql;
    }
  }
}

TEST_F(SelectPipeline, WriteTransactionSeesItsOwnRows) {
  const std::vector<Row> extra = {{V::integer(9), V::integer(5), V::text("new")}};
  auto r = in_write("SELECT id FROM t WHERE a IN (SELECT x FROM u) ORDER BY id", extra);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(render(r->rows), (std::vector<std::string>{"2", "9"}));
  // The committed snapshot does not see them.
  auto committed = read("SELECT count(*) FROM t WHERE id = 9");
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_EQ(render(committed->rows), (std::vector<std::string>{"0"}));
  auto plain = read("SELECT id FROM t WHERE id = 9");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->rows.empty());
}

TEST_F(SelectPipeline, OrderByWithLimitSelectsThePrefix) {
  make("CREATE TABLE s (id INTEGER PRIMARY KEY, x INTEGER)");
  std::vector<Row> rows;
  const std::int64_t xs[] = {5, 1, 4, 2, 3, 2};
  for (std::int64_t i = 0; i < 6; ++i) rows.push_back({V::integer(i + 1), V::integer(xs[i])});
  insert("s", rows);
  expect_both("SELECT x FROM s ORDER BY x LIMIT 3", {"1", "2", "2"});
  expect_both("SELECT x FROM s ORDER BY x LIMIT 3 OFFSET 1", {"2", "2", "3"});
  expect_both("SELECT x FROM s ORDER BY x LIMIT 9223372036854775807 OFFSET 1", {"2", "2", "3", "4", "5"});
  expect_both("SELECT x AS y FROM s ORDER BY y DESC LIMIT 2 OFFSET 1", {"4", "3"});
  expect_both("SELECT x + 0 FROM s ORDER BY x + 0 DESC LIMIT 2", {"5", "4"});
}

TEST_F(SelectPipeline, StableOrderOfEqualKeys) {
  make("CREATE TABLE e (id INTEGER PRIMARY KEY, x INTEGER)");
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 3000; ++i) rows.push_back({V::integer(i), V::integer(i % 2 == 0 ? 7 : 7)});
  insert("e", rows);
  for (const char* q : {"SELECT id FROM e ORDER BY x", "SELECT id FROM e ORDER BY x + 1"}) {
    auto r = read(q);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->rows.size(), 3000u);
    for (std::int64_t i = 0; i < 3000; ++i) ASSERT_EQ(r->rows[static_cast<std::size_t>(i)][0].as_int(), i) << q;
  }
}

TEST_F(SelectPipeline, AggregateAndWindowRoutes) {
  // Grouped blocks and window calls leave the plain path for their stages.
  expect_both("SELECT count(*) FROM t", {"3"});
  expect_both("SELECT a IS NULL AS n, count(*) FROM t GROUP BY a IS NULL ORDER BY n", {"FALSE|2", "TRUE|1"});
  expect_both("SELECT id, row_number() OVER (ORDER BY id DESC) FROM t ORDER BY id", {"1|3", "2|2", "3|1"});
  expect_both("SELECT DISTINCT count(*) FROM t WHERE id > 1", {"2"});
}

}  // namespace
}  // namespace viduvurar::exec
