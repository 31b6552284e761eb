// Which ORDER BY distance ... LIMIT statements become a vector top-k plan,
// with k, offset and NULL placement; LIMIT errors are the statement's.
#include <gtest/gtest.h>

#include "sql/exec/select/vector_topk.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::plan::testing {
namespace {

// Plans distance-ordered statements against a docs table in which embedding is the one VECTOR
// column, and compares the settings or the absence of a plan. The accepted statements order by
// that column on the left of the operator, ascending, as the sole key and with a nonzero LIMIT. A
// text LIMIT or OFFSET must come back as an error, so a caller can tell it from a shape that is
// merely not taken.
class VectorTopKPlanning : public PlanTest {};

TEST_F(VectorTopKPlanning, ShapesAndSettings) {
  const sql::TableSchema t =
      table("CREATE TABLE docs (id INTEGER PRIMARY KEY, embedding VECTOR(3), emb2 TEXT, n INTEGER)", "docs");
  struct Expect {
    // Kept apart, not summed: LIMIT 10 OFFSET 2 gives 10 and 2. A negative offset counts as none,
    // so OFFSET -4 gives 0.
    std::uint64_t k, offset;
    // True when no NULLS clause is written, as the order is ascending; NULLS LAST makes it false.
    bool nulls_first;
  };
  const struct {
    const char* sql;
    std::optional<Expect> plan;
  } cases[] = {
      {"SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]' LIMIT 10 OFFSET 2", Expect{10, 2, true}},
      {"SELECT id FROM docs WHERE n > 3 ORDER BY EMBEDDING <=> '[1,2,3]' LIMIT 5", Expect{5, 0, true}},
      {"SELECT id FROM docs ORDER BY embedding <#> '[1,2,3]' NULLS LAST LIMIT 5 OFFSET -4", Expect{5, 0, false}},
      {"SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]' LIMIT 0", std::nullopt},
      {"SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]' DESC LIMIT 3", std::nullopt},
      {"SELECT id FROM docs ORDER BY emb2 <-> '[1,2,3]' LIMIT 3", std::nullopt},
      {"SELECT id FROM docs ORDER BY '[1,2,3]' <-> embedding LIMIT 3", std::nullopt},
      {"SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]'", std::nullopt},
      {"SELECT DISTINCT id FROM docs ORDER BY embedding <-> '[1,2,3]' LIMIT 3", std::nullopt},
      {"SELECT COUNT(*) FROM docs ORDER BY embedding <-> '[1,2,3]' LIMIT 3", std::nullopt},
      {"SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]', id LIMIT 3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = sql::parse_single_statement(c.sql, false);
    ASSERT_TRUE(s.ok()) << c.sql << ": " << s.error().message();
    const sql::SelectStmt& sel = *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
    auto p = exec::plan_vector_topk(sel, t, eval::kNoParameters);
    ASSERT_TRUE(p.ok()) << c.sql;
    // A mismatch has to stop here, since the lines below dereference the plan.
    ASSERT_EQ(p->has_value(), c.plan.has_value()) << c.sql;
    if (!c.plan) continue;
    EXPECT_EQ((*p)->k, c.plan->k) << c.sql;
    EXPECT_EQ((*p)->offset, c.plan->offset) << c.sql;
    EXPECT_EQ((*p)->nulls_first, c.plan->nulls_first) << c.sql;
    // The filter travels with the plan exactly when the statement has one, as in the n > 3 case.
    EXPECT_EQ((*p)->where.has_value(), sel.where_clause.has_value()) << c.sql;
  }
  for (const char* sql : {"SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]' LIMIT 'x'",
                          "SELECT id FROM docs ORDER BY embedding <-> '[1,2,3]' LIMIT 3 OFFSET 'y'"}) {
    auto s = sql::parse_single_statement(sql, false);
    auto p = exec::plan_vector_topk(*s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>(), t, eval::kNoParameters);
    ASSERT_FALSE(p.ok()) << sql;
    EXPECT_EQ(p.error().message(), "type mismatch: expected INTEGER, got TEXT") << sql;
  }
}

}  // namespace
}  // namespace viduvurar::plan::testing
