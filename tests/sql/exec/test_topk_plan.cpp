// Which ORDER BY ... LIMIT statements the fused top-k takes, and its k,
// direction, NULL placement, collation and early-stop choice.
#include <gtest/gtest.h>

#include "sql/exec/select/topk.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::plan::testing {
namespace {

// Parses a list of statements, hands each SELECT block with one shared table schema to
// exec::plan_topk, and compares the result with an optional expectation. Three outcomes are kept
// apart: a plan, an ok result that holds no plan, and an error, which is expected just for the
// last statement with its text LIMIT. Expected column numbers count from 0 in the order of the
// CREATE TABLE, so price is 2.
class TopKPlanning : public PlanTest {};

TEST_F(TopKPlanning, ShapesAndSettings) {
  const sql::TableSchema t =
      table("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price INTEGER, qty INTEGER, "
            "v INTEGER GENERATED ALWAYS AS (price + 1) VIRTUAL)",
            "t");
  struct Expect {
    std::uint16_t column;
    // LIMIT plus OFFSET, because the skipped rows have to be kept too: LIMIT 5 OFFSET 10 gives 15.
    std::uint64_t k;
    // Without a NULLS clause the placement follows the direction: first when ascending, last under
    // DESC. key_order is expected just for ascending id with no WHERE; the qty filter or DESC
    // turns it off.
    bool descending, nulls_first, key_order;
    sql::Collation collation = sql::Collation::Binary;
  };
  const struct {
    const char* sql;
    std::optional<Expect> plan;
  } cases[] = {
      {"SELECT * FROM t ORDER BY price LIMIT 5", Expect{2, 5, false, true, false}},
      {"SELECT * FROM t ORDER BY price DESC LIMIT 5 OFFSET 10", Expect{2, 15, true, false, false}},
      {"SELECT * FROM t ORDER BY price DESC NULLS FIRST LIMIT 5", Expect{2, 5, true, true, false}},
      {"SELECT * FROM t ORDER BY 2 LIMIT 3", Expect{1, 3, false, true, false}},
      {"SELECT id, name COLLATE NOCASE FROM t ORDER BY 2 LIMIT 3",
       Expect{1, 3, false, true, false, sql::Collation::NoCase}},
      {"SELECT * FROM t ORDER BY price LIMIT 0", Expect{2, 0, false, true, false}},
      {"SELECT * FROM t ORDER BY id LIMIT 10", Expect{0, 10, false, true, true}},
      {"SELECT * FROM t WHERE qty > 10 ORDER BY id LIMIT 10", Expect{0, 10, false, true, false}},
      {"SELECT * FROM t ORDER BY id DESC LIMIT 10", Expect{0, 10, true, false, false}},
      {"SELECT * FROM t WHERE qty > 10 ORDER BY price LIMIT 2", Expect{2, 2, false, true, false}},
      {"SELECT id, name FROM t ORDER BY 3 LIMIT 3", std::nullopt},
      {"SELECT * FROM t ORDER BY lower(name) LIMIT 3", std::nullopt},
      {"SELECT * FROM t ORDER BY v LIMIT 3", std::nullopt},
      {"SELECT * FROM t WHERE id = 5 ORDER BY price LIMIT 3", std::nullopt},
      {"SELECT * FROM t WHERE qty > 10 AND qty < 20 ORDER BY price LIMIT 3", std::nullopt},
      {"SELECT * FROM t ORDER BY price", std::nullopt},
      {"SELECT * FROM t ORDER BY price, qty LIMIT 3", std::nullopt},
      {"SELECT DISTINCT price FROM t ORDER BY price LIMIT 3", std::nullopt},
      {"SELECT COUNT(*) FROM t ORDER BY 1 LIMIT 3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = sql::parse_single_statement(c.sql, false);
    ASSERT_TRUE(s.ok()) << c.sql;
    // The reference points into the parsed statement, so s must outlive sel.
    const sql::SelectStmt& sel = *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
    auto p = exec::plan_topk(sel, t, {});
    ASSERT_TRUE(p.ok()) << c.sql;
    // Presence is asserted first because the checks below dereference both optionals.
    ASSERT_EQ(p->has_value(), c.plan.has_value()) << c.sql;
    if (!c.plan) continue;
    const exec::TopKPlan& got = **p;
    EXPECT_EQ(got.column, c.plan->column) << c.sql;
    EXPECT_EQ(got.k, c.plan->k) << c.sql;
    EXPECT_EQ(got.descending, c.plan->descending) << c.sql;
    EXPECT_EQ(got.nulls_first, c.plan->nulls_first) << c.sql;
    EXPECT_EQ(got.key_order, c.plan->key_order) << c.sql;
    EXPECT_EQ(got.collation, c.plan->collation) << c.sql;
  }
  // The statement parses; the type of the LIMIT is tested in planning, so this is an error and not
  // an absent plan.
  auto s = sql::parse_single_statement("SELECT * FROM t ORDER BY price LIMIT 'x'", false);
  auto p = exec::plan_topk(*s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>(), t, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "type mismatch: expected INTEGER, got TEXT");
}

}  // namespace
}  // namespace viduvurar::plan::testing
