// Range DELETE over a table with B-tree indexes (the range removed leaf by
// leaf, each index's entries in one sorted batch) against the same
// statements on a twin table that a referencing table keeps on the
// row-by-row path: entry for entry, the same table and index trees.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/exec/ddl/ddl_fixture.hpp"

namespace viduvurar::exec::testing {
namespace {

class RangeDeleteIndexes : public DdlTest {
 protected:
  void make(const std::string& t) {
    ok("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, u INTEGER UNIQUE)");
    ok("CREATE INDEX " + t + "_n ON " + t + " (n)");
    ok("CREATE INDEX " + t + "_sn ON " + t + " (s COLLATE NOCASE, n)");
    ok("CREATE INDEX " + t + "_part ON " + t + " (n) WHERE n > 50");
    ok("CREATE INDEX " + t + "_expr ON " + t + " ((n * 3 + 1))");
  }

  // Rows lo..hi of both tables: NULLs in n and u, texts in mixed case,
  // now and then one too long to stay inline in its leaf.
  void fill(int lo, int hi) {
    for (const char* t : {"a", "b"}) {
      std::string sql = std::string("INSERT INTO ") + t + " VALUES ";
      for (int i = lo; i <= hi; ++i) {
        const std::string n = i % 17 == 0 ? "NULL" : std::to_string((i * 37) % 101);
        const std::string u = i % 13 == 0 ? "NULL" : std::to_string(i * 7);
        const std::string s = i % 97 == 0 ? std::string(900, 'q') : (i % 2 ? "Row" : "row") + std::to_string(i % 23);
        sql += (i > lo ? ", (" : "(") + std::to_string(i) + ", " + n + ", '" + s + "', " + u + ")";
      }
      ok(sql + " ON CONFLICT (id) DO NOTHING");
    }
  }

  void expect_twins(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(entries("a"), entries("b"));
    const std::vector<sql::IndexSchema> ia = c_->table_schema("a")->indexes;
    const std::vector<sql::IndexSchema> ib = c_->table_schema("b")->indexes;
    ASSERT_EQ(ia.size(), ib.size());
    for (std::size_t i = 0; i < ia.size(); ++i) {
      const auto left = entries("__idx_a_" + ia[i].name);
      ASSERT_TRUE(left.has_value()) << ia[i].name;
      EXPECT_EQ(left, entries("__idx_b_" + ib[i].name)) << ia[i].name;
    }
  }
};

TEST_F(RangeDeleteIndexes, MatchesTheRowByRowPathEntryForEntry) {
  make("a");
  make("b");
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, bid INTEGER REFERENCES b(id))");
  constexpr int kRows = 4000;
  fill(1, kRows);
  expect_twins("filled");
  std::mt19937 rng(23);
  for (int round = 0; round < 30; ++round) {
    const int lo = static_cast<int>(rng() % (kRows + 100)) - 50;
    const int spans[] = {0, 1, 5, 60, 400, 2500, 5000};
    const int hi = lo + spans[rng() % std::size(spans)];
    const std::string where = round % 5 == 4 ? " WHERE id >= " + std::to_string(lo) + ".5"
                                             : " WHERE id > " + std::to_string(lo) + " AND id <= " + std::to_string(hi);
    ok("DELETE FROM a" + where);
    ok("DELETE FROM b" + where);
    expect_twins("round " + std::to_string(round) + where);
    if (round % 3 == 2) fill(1, kRows);
  }
  // Inside a transaction, rolled back: nothing of it stays.
  ok("BEGIN");
  ok("DELETE FROM a WHERE id > 10 AND id <= 3990");
  ok("ROLLBACK");
  ok("DELETE FROM b WHERE id > 10 AND id <= 3990");
  ok("DELETE FROM b WHERE id > 0");
  fill(1, kRows);
  expect_twins("after the rollback");
}

}  // namespace
}  // namespace viduvurar::exec::testing
