// Bounded queries: rows for every outcome outside a scope, read-only SELECT
// only inside one, and the balance of the thread's scope stack.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sql/connection/bounded_query.hpp"
#include "sql/connection/connection_fixture.hpp"

namespace viduvurar::connection {
namespace {

using testing::has_table;
using testing::memory_database;
using testing::open;

std::string error_of(const Result<QueryResult, sql::SqlError>& r) { return r.ok() ? "" : r.error().message(); }

TEST(BoundedQueryTest, OutsideAScopeEveryOutcomeIsRows) {
  auto db = memory_database();
  auto c = open(db);
  auto created = query_bounded(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY)", {});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(created->columns.empty());
  EXPECT_TRUE(created->rows.empty());
  const QueryResult counted = outcome_rows(ExecutionResult::rows_affected(3));
  EXPECT_EQ(counted.columns, std::vector<std::string>{"rows_affected"});
  ASSERT_EQ(counted.rows.size(), 1u);
  EXPECT_EQ(counted.rows[0][0].as_int(), 3);
}

TEST(BoundedQueryTest, InsideAScopeOnlyReadOnlySelectRuns) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).ok());
  push_read_budget_scope(std::make_shared<storage::ReadBudget>(1 << 20, 1 << 16));
  const std::string refused = "unsupported: bounded queries accept read-only SELECT statements only";
  struct Case {
    const char* sql;
    std::size_t params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1)", 0, refused},
      {"UPDATE t SET id = 2", 0, refused},
      {"EXPLAIN SELECT 1", 0, refused},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY)", 0, refused},
      {"WITH d AS (DELETE FROM t RETURNING id) SELECT 1", 0, refused},
      {"SELECT $2", 1, "parameter count mismatch: expected 2, got 1"},
      {"SELECT 1", 0, ""},                                       // runs on the read-only road
      {"SELECT id FROM t", 0, ""},                              // runs on the read-only road
      {"SELECT nosuch FROM t", 0, "column 'nosuch' not found"},  // names checked, t being empty
  };
  for (const Case& k : cases) {
    std::vector<sql::Value> params(k.params, sql::Value::integer(1));
    EXPECT_EQ(error_of(query_bounded(*c, k.sql, params)), k.error) << k.sql;
  }
  EXPECT_FALSE(has_table(*c, "u"));
  // Inside an explicit transaction the budget is lent to it and taken back.
  ASSERT_TRUE(c->execute("BEGIN", {}).ok());
  EXPECT_EQ(error_of(query_bounded(*c, "SELECT 1", {})), "");
  EXPECT_EQ(error_of(query_bounded(*c, "SELECT id FROM t", {})), "");
  EXPECT_EQ(c->txn_slot.write()->budget(), nullptr);
  ASSERT_TRUE(c->execute("ROLLBACK", {}).ok());
  pop_read_budget_scope();
  // Without a scope the statements run again.
  EXPECT_EQ(error_of(query_bounded(*c, "CREATE TABLE u (id INTEGER PRIMARY KEY)", {})), "");
}

TEST(BoundedQueryTest, PoppingAnEmptyStackIsAnInternalFailure) {
  EXPECT_THROW(pop_read_budget_scope(), ConnectionMisuse);
  push_read_budget_scope(std::make_shared<storage::ReadBudget>(1, 1));
  push_read_budget_scope(std::make_shared<storage::ReadBudget>(2, 2));
  pop_read_budget_scope();
  pop_read_budget_scope();
  EXPECT_THROW(pop_read_budget_scope(), ConnectionMisuse);
}

}  // namespace
}  // namespace viduvurar::connection
