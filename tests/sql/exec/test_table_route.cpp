// The routes the SELECT executor tries for a block over one stored table, in
// their order, and a planner's error kept until the run reaches it.
#include <gtest/gtest.h>

#include <string>

#include "sql/catalog/table_definition.hpp"
#include "sql/exec/select/table_route.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::plan::testing {
namespace {

// Plans SELECT blocks over one table without running them and checks which routes are listed, and
// in what order. plan_of parses the text and plans its block against a given schema; routes_of
// joins the route names with spaces, so a whole order compares as one string. One test covers the
// order for different statement shapes, the other a planner error that takes a place in the list.
class TableRoutePlanning : public PlanTest {
 protected:
  exec::TableBlockPlan plan_of(const sql::TableSchema& t, const std::string& text, bool on_snapshot = true) {
    auto s = sql::parse_single_statement(text, false);
    EXPECT_TRUE(s.ok()) << text;
    const sql::SelectStmt& sel = *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
    return exec::plan_table_block(sel, t, on_snapshot, nullptr, {}, {});
  }
  static std::string routes_of(const exec::TableBlockPlan& p) {
    std::string out;
    for (const exec::TableRoute r : p.routes) {
      if (!out.empty()) out += ' ';
      out += exec::table_route_name(r);
    }
    return out;
  }
};

// The ordering column decides the walk: price has an index, id DESC can follow the primary key
// backwards, and name has neither, which leaves top-k after the fused scan.
TEST_F(TableRoutePlanning, RoutesInTheOrderTheyAreTried) {
  sql::TableSchema indexed = table(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price INTEGER, w REAL, v VECTOR(2))", "t");
  // Column 2 is price, counting id as 0. The index is added to the schema copy only; no entries
  // are needed, since nothing is scanned.
  indexed.indexes.push_back(catalog::index_on_columns("t_price", {2}, {}, false));
  const struct {
    const char* sql;
    const char* routes;
  } cases[] = {
      {"SELECT count(*) FROM t", "count-star"},
      {"SELECT * FROM t", "fused-scan full-text-stages scan"},
      {"SELECT * FROM t WHERE price = 3", "fused-scan full-text-stages scan"},
      {"SELECT * FROM t ORDER BY price LIMIT 3", "fused-scan index-ordered-walk top-k"},
      {"SELECT * FROM t ORDER BY id DESC LIMIT 3", "fused-scan backward-walk top-k"},
      {"SELECT * FROM t ORDER BY name LIMIT 3", "fused-scan top-k"},
      {"SELECT id FROM t ORDER BY v <-> '[1, 2]' LIMIT 2", "fused-scan vector-top-k full-text-stages scan"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes_of(plan_of(indexed, c.sql)), c.routes) << c.sql;
  const exec::TableBlockPlan walk = plan_of(indexed, "SELECT * FROM t ORDER BY price LIMIT 3 OFFSET 2");
  ASSERT_TRUE(walk.ordered_walk.has_value());
  // The walk must also pass the rows that OFFSET skips: 3 + 2 = 5.
  EXPECT_EQ(walk.ordered_needed, 5u);
}

// The text LIMIT makes top-k planning fail, yet plan_table_block still returns a plan: fused-scan
// keeps its earlier turn, and refused stands where top-k would be, with the route and the error
// stored beside it.
TEST_F(TableRoutePlanning, PlannerErrorsWaitForTheirTurn) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v VECTOR(2))", "t");
  const exec::TableBlockPlan topk = plan_of(t, "SELECT * FROM t ORDER BY name LIMIT 'x'");
  EXPECT_EQ(routes_of(topk), "fused-scan refused");
  EXPECT_EQ(topk.refused_by, exec::TableRoute::TopK);
  ASSERT_TRUE(topk.refusal.has_value());
  EXPECT_EQ(topk.refusal->message(), "type mismatch: expected INTEGER, got TEXT");
}

}  // namespace
}  // namespace viduvurar::plan::testing
