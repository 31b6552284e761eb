// A JOIN clause whose right rows are counted per key is decided when the
// statement is planned: the kept plan of a text carries the choice, and its
// later runs count the clause's rows (their inputs hold counts, not rows),
// giving the answers of the first run, also after a commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection/connection.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {
namespace {

class KeyCountPlanTest : public connection::testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    run("CREATE TABLE p (id INTEGER PRIMARY KEY, r REAL)");
    run("CREATE TABLE k (id INTEGER PRIMARY KEY, pid INTEGER, tag TEXT)");
    run("CREATE INDEX k_pid ON k (pid)");
    // More parent rows than child rows: the runs read their inputs instead
    // of looking the children up by key.
    run("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40) "
        "INSERT INTO p SELECT i, i * 1.0 FROM s");
    run("INSERT INTO k VALUES (1, 2, 'a'), (2, 2, 'b'), (3, 5, 'c'), (4, NULL, 'd'), (5, 99, 'e')");
  }

  std::string rows_of(const std::string& text) {
    const connection::ExecutionResult r = run(text);
    std::string out;
    if (const connection::QueryResult* q = r.rows())
      for (const auto& row : q->rows) {
        out += "(";
        for (const sql::Value& v : row) out += sql::debug_string(v) + ",";
        out += ")";
      }
    return out;
  }

  const SelectPlan* kept_plan(const std::string& text) {
    const connection::CachedStatement* e = conn_->statement_cache.find(text);
    return e ? dynamic_cast<const SelectPlan*>(e->plan.get()) : nullptr;
  }
};

TEST_F(KeyCountPlanTest, KeptJoinPlanCountsThePlannedClauses) {
  struct Case {
    const char* sql;
    bool counted;
  };
  const Case cases[] = {
      {"SELECT p.id, count(*) FROM p JOIN k ON k.pid = p.id GROUP BY p.id ORDER BY p.id", true},
      {"SELECT p.id, count(k.pid) FROM p LEFT JOIN k ON k.pid = p.id WHERE p.id < 7 GROUP BY p.id ORDER BY p.id",
       true},
      // The join reads the tag, or compares the key with a REAL column.
      {"SELECT p.id, k.tag FROM p JOIN k ON k.pid = p.id ORDER BY k.id", false},
      {"SELECT p.id, count(*) FROM p JOIN k ON k.pid = p.r GROUP BY p.id ORDER BY p.id", false},
  };
  std::int64_t next_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string first = rows_of(c.sql);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(rows_of(c.sql), first);  // the kept plan's parts run from here on
    const SelectPlan* plan = kept_plan(c.sql);
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(plan->join, nullptr);
    ASSERT_EQ(plan->join->counted_by.size(), 1u);
    EXPECT_EQ(plan->join->counted_by[0].has_value(), c.counted);
    std::shared_ptr<const JoinInputs> inputs = plan->join_inputs.inputs;
    ASSERT_NE(inputs, nullptr);
    EXPECT_EQ(inputs->key_counts[0].has_value(), c.counted);
    EXPECT_EQ(inputs->right_rows[0].empty(), c.counted);

    // A commit: the next run counts (or reads) the rows afresh.
    run("INSERT INTO k VALUES (" + std::to_string(next_id++) + ", 3, 'f')");
    const std::string after = rows_of(c.sql);
    EXPECT_NE(after, first);
    EXPECT_NE(plan->join_inputs.inputs, inputs);
    run("DELETE FROM k WHERE pid = 3");
    EXPECT_EQ(rows_of(c.sql), first);
  }
}

}  // namespace
}  // namespace viduvurar::exec
