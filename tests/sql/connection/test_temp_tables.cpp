// TEMP tables: internal names, resolution through the creating connection
// only, rollback, and the deferred drop after the connection ends.
#include <gtest/gtest.h>

#include <string>

#include "sql/connection/connection_fixture.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/connection/temp_tables.hpp"

namespace viduvurar::connection {
namespace {

using testing::has_table;
using testing::memory_database;
using testing::open;

std::string run(Connection& c, std::string_view sql) {
  auto r = c.execute(sql, {});
  return r.ok() ? std::string() : r.error().message();
}

bool refreshed_has(Connection& c, const std::string& name) {
  EXPECT_TRUE(c.refresh_catalog_if_idle().ok());
  return has_table(c, name);
}

TEST(TempTableTest, VisibleOnlyToItsConnectionUnderTheUserName) {
  auto db = memory_database();
  auto a = open(db);
  auto b = open(db);
  ASSERT_EQ(run(*a, "CREATE TEMP TABLE Foo (id INTEGER PRIMARY KEY)"), "");
  const std::string internal = temp_internal_name(a->connection_id, "Foo");
  EXPECT_EQ(internal, "__temp_" + std::to_string(a->connection_id) + "_foo");
  EXPECT_EQ(a->temp_tables, std::vector<std::string>{internal});
  EXPECT_TRUE(has_table(*a, internal));
  ASSERT_TRUE(a->table_schema("FOO").has_value());
  EXPECT_EQ(a->table_schema("foo")->name, internal);
  EXPECT_TRUE(refreshed_has(*b, internal));      // a table of the file ...
  EXPECT_FALSE(b->table_schema("foo").has_value());  // ... that only its connection reaches by name

  struct Case {
    const char* sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CREATE TEMP TABLE FOO (id INTEGER PRIMARY KEY)", "table 'FOO' already exists"},
      {"CREATE TEMP TABLE IF NOT EXISTS foo (id INTEGER PRIMARY KEY)", ""},
      {"CREATE TEMP TABLE nokey (id INTEGER)", "primary key required"},
  };
  for (const Case& k : cases) EXPECT_EQ(run(*a, k.sql), k.error) << k.sql;
  EXPECT_EQ(a->temp_tables.size(), 1u);

  ASSERT_EQ(run(*b, "BEGIN READ ONLY"), "");
  EXPECT_EQ(run(*b, "CREATE TEMP TABLE r (id INTEGER PRIMARY KEY)"),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
  ASSERT_EQ(run(*b, "COMMIT"), "");
}

TEST(TempTableTest, RolledBackTempTableLeavesNothing) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_EQ(run(*c, "BEGIN"), "");
  ASSERT_EQ(run(*c, "CREATE TEMP TABLE t (id INTEGER PRIMARY KEY)"), "");
  ASSERT_TRUE(c->table_schema("t").has_value());
  ASSERT_EQ(run(*c, "ROLLBACK"), "");
  EXPECT_FALSE(c->table_schema("t").has_value());
  EXPECT_FALSE(has_table(*c, temp_internal_name(c->connection_id, "t")));

  ASSERT_EQ(run(*c, "BEGIN"), "");
  ASSERT_EQ(run(*c, "SAVEPOINT s"), "");
  ASSERT_EQ(run(*c, "CREATE TEMP TABLE u (id INTEGER PRIMARY KEY)"), "");
  ASSERT_EQ(run(*c, "ROLLBACK TO SAVEPOINT s"), "");
  EXPECT_FALSE(c->table_schema("u").has_value());
  EXPECT_TRUE(c->temp_tables.size() <= 1u);  // only the rolled-back t may remain listed
  ASSERT_EQ(run(*c, "COMMIT"), "");
}

TEST(TempTableTest, DroppedWhenTheConnectionEnds) {
  auto db = memory_database();
  auto observer = open(db);
  std::string first;
  {
    auto c = open(db);
    ASSERT_EQ(run(*c, "CREATE TEMP TABLE t1 (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"), "");
    ASSERT_EQ(run(*c, "CREATE TEMP TABLE t2 (id INTEGER PRIMARY KEY)"), "");
    first = temp_internal_name(c->connection_id, "t1");
    EXPECT_TRUE(refreshed_has(*observer, first));
  }
  EXPECT_FALSE(refreshed_has(*observer, first));
  EXPECT_TRUE(queued_temp_drops(*db).empty());
  EXPECT_TRUE(observer->table_names().empty());
  // No tree of the dropped tables is left in the file (row trees and index trees).
  auto trees = db->table_names();
  ASSERT_TRUE(trees.ok());
  for (const std::string& tree : *trees) EXPECT_EQ(tree.find("__temp_"), std::string::npos) << tree;
  auto report = db->integrity_check(true);
  ASSERT_TRUE(report.ok()) << report.error().message();
}

TEST(TempTableTest, StayQueuedWhileAnotherConnectionWrites) {
  auto db = memory_database();
  auto writer = open(db);
  std::string name;
  {
    auto c = open(db);
    ASSERT_EQ(run(*c, "CREATE TEMP TABLE t (id INTEGER PRIMARY KEY)"), "");
    name = temp_internal_name(c->connection_id, "t");
    ASSERT_EQ(run(*writer, "BEGIN"), "");
  }
  EXPECT_EQ(queued_temp_drops(*db), std::vector<std::string>{name});
  ASSERT_EQ(run(*writer, "COMMIT"), "");  // the next statement of any connection drains
  EXPECT_TRUE(queued_temp_drops(*db).empty());
  EXPECT_FALSE(refreshed_has(*writer, name));
}

}  // namespace
}  // namespace viduvurar::connection

namespace viduvurar::connection {
namespace {

TEST(TempTableTest, LeftoversOfAnEndedProcessGoAtTheFirstOpen) {
  auto db = memory_database();
  {
    // A TEMP table committed by a connection that never ended (a killed process).
    auto c = open(db);
    ASSERT_EQ(run(*c, "CREATE TEMP TABLE lost (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"), "");
    c->temp_tables.clear();  // its end hands nothing over, as after a kill
  }
  const std::string leftover = "__temp_";
  auto has_leftover = [&](Connection& c) {
    for (const std::string& n : c.table_names())
      if (n.starts_with(leftover)) return true;
    return false;
  };
  auto later = open(db);
  EXPECT_TRUE(has_leftover(*later));  // the sweep runs once per Database object
  // A Database opened anew over the same file sweeps at its first connection.
  {
    auto registry = catalog::state_registry_of(*db);
    auto lock = registry->lock();
    registry->remove(kTempSweepKey);
  }
  auto first = open(db);
  EXPECT_FALSE(has_leftover(*first));
  EXPECT_TRUE(queued_temp_drops(*db).empty());
}

}  // namespace
}  // namespace viduvurar::connection
