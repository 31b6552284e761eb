// A JOIN clause's index probe (right rows looked up by key when the left
// rows are few) is decided when the statement is planned: which clause can
// probe, by which key and index, comes from the clause and the right table
// alone, and both join executors (the general chain and the kept join plan of
// a text) take that decision; only whether a run probes is the run's, and the
// EXPLAIN ANALYZE log records it per node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection/connection.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/join/probe_log.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {
namespace {

class ProbePlanTest : public connection::testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    run("CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT)");
    run("CREATE TABLE o (id INTEGER PRIMARY KEY, cid INTEGER, note TEXT)");
    run("CREATE TABLE m (a INTEGER, b INTEGER, v TEXT, PRIMARY KEY (a, b))");
    run("CREATE INDEX o_cid ON o (cid)");
    run("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
        "INSERT INTO c SELECT i, 'c' || i FROM s");
    run("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 900) "
        "INSERT INTO o SELECT i, i % 300 + 1, 'n' || i FROM s");
  }

  // The node text of each clause's planned probe ("-" for none), joined by "; ".
  std::string planned(const std::string& text) {
    auto parsed = sql::parse_single_statement(text, false);
    EXPECT_TRUE(parsed.ok()) << text;
    const auto& query = std::get<sql::SelectQuery>(parsed->node);
    const sql::SelectStmt& block = *query.body.as<sql::SelectStmt>();
    auto sources = resolve_join_sources(conn_->catalog, block);
    EXPECT_TRUE(sources.ok()) << text;
    const JoinProbePlan probes = plan_probe_joins(block.joins, *sources);
    std::string out;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      out += i ? "; " : "";
      out += probes[i] ? probe_node_text(*(*sources)[i + 1].table, (*sources)[i + 1].qualifier, *probes[i]) : "-";
    }
    return out;
  }

  static std::string rows_text(const connection::ExecutionResult& r) {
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

TEST_F(ProbePlanTest, ClausesAndTheirPlannedProbes) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT * FROM o JOIN c ON c.id = o.cid", "INDEX PROBE c USING PRIMARY KEY (id)"},
      {"SELECT * FROM c AS x LEFT JOIN o AS y ON y.cid = x.id", "INDEX PROBE o AS y USING INDEX o_cid (cid)"},
      {"SELECT * FROM o JOIN c ON c.id = o.cid + 1", "INDEX PROBE c USING PRIMARY KEY (id)"},  // computed key
      {"SELECT * FROM c JOIN m ON m.a = c.id", "INDEX PROBE m USING PRIMARY KEY PREFIX (a)"},
      // The primary key is taken before an index, whichever pair comes first.
      {"SELECT * FROM c JOIN o ON o.cid = c.id AND o.id = c.id", "INDEX PROBE o USING PRIMARY KEY (id)"},
      {"SELECT * FROM o JOIN c ON c.id = o.cid JOIN o AS o2 ON o2.cid = c.id",
       "INDEX PROBE c USING PRIMARY KEY (id); INDEX PROBE o AS o2 USING INDEX o_cid (cid)"},
      // None: the join needs unmatched right rows, has no key, or no key serves the column.
      {"SELECT * FROM o RIGHT JOIN c ON c.id = o.cid", "-"},
      {"SELECT * FROM o FULL JOIN c ON c.id = o.cid", "-"},
      {"SELECT * FROM o CROSS JOIN c", "-"},
      {"SELECT * FROM o JOIN c ON c.name = o.note", "-"},
      {"SELECT * FROM c JOIN m ON m.b = c.id", "-"},
      {"SELECT * FROM o JOIN c ON c.id > o.cid", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(planned(c.sql), c.want) << c.sql;
}

TEST_F(ProbePlanTest, KeptJoinPlanTakesThePlannedProbe) {
  struct Case {
    const char* sql;
    bool probed;  // the kept plan's run looks the right rows up
  };
  const Case cases[] = {
      {"SELECT o.id, c.name FROM o JOIN c ON c.id = o.cid WHERE o.id <= 3 ORDER BY o.id", true},
      {"SELECT c.id, o.note FROM c LEFT JOIN o ON o.cid = c.id WHERE c.id <= 2 ORDER BY o.id", true},
      // Every left row: more lookups than reading the table once.
      {"SELECT count(c.name) FROM o JOIN c ON c.id = o.cid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const connection::ExecutionResult first = run(c.sql);  // the general chain
    AnalyzeLog log;
    connection::ExecutionResult again = [&] {
      const AnalyzeLogScope scope(log);
      return run(c.sql);  // the kept plan's join part
    }();
    EXPECT_FALSE(rows_text(first).empty());
    EXPECT_EQ(rows_text(again), rows_text(first));
    const SelectPlan* plan = kept_plan(c.sql);
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(plan->join, nullptr);
    ASSERT_EQ(plan->join->probes.size(), 1u);
    ASSERT_TRUE(plan->join->probes[0].has_value());
    // No alias: the qualifier is the table's name.
    EXPECT_EQ(probe_node_text(plan->join->sources[1], plan->join->source_names[1], *plan->join->probes[0]),
              planned(c.sql));
    ASSERT_EQ(log.nodes().size(), 1u);
    EXPECT_EQ(log.nodes()[0].node, planned(c.sql));
    EXPECT_EQ(log.nodes()[0].counts[0], c.probed ? 1u : 0u);
    EXPECT_EQ(log.nodes()[0].counts[1], c.probed ? 0u : 1u);
  }
}

TEST_F(ProbePlanTest, ClauseWithoutPlannedProbeIsNeverLookedUp) {
  // A RIGHT JOIN plans no probe: neither executor looks its rows up, and
  // nothing is logged, however few the left rows.
  const std::string sql = "SELECT c.id, o.id FROM o RIGHT JOIN c ON c.id = o.cid WHERE c.id <= 2 ORDER BY c.id, o.id";
  AnalyzeLog log;
  {
    const AnalyzeLogScope scope(log);
    run(sql);
    run(sql);
  }
  const SelectPlan* plan = kept_plan(sql);
  ASSERT_NE(plan, nullptr);
  if (plan->join) {
    ASSERT_EQ(plan->join->probes.size(), 1u);
    EXPECT_FALSE(plan->join->probes[0].has_value());
  }
  EXPECT_TRUE(log.nodes().empty());
}

TEST(ProbeLogTest, NodesAddUpInFirstRunOrderAndScopesNest) {
  AnalyzeLog outer;
  AnalyzeLog inner;
  sql::TableSchema t;
  t.name = "T";
  sql::ColumnDef id;
  id.name = "id";
  t.columns.push_back(id);
  ProbePlan by_key;
  EXPECT_FALSE(probe_log_active());
  {
    const AnalyzeLogScope a(outer);
    note_probe_run(t, "x", by_key, true);
    {
      const AnalyzeLogScope b(inner);
      note_probe_run(t, "t", by_key, false);
    }
    note_probe_run(t, "t", by_key, true);
    note_probe_run(t, "x", by_key, false);
    note_probe_run(t, "x", by_key, true);
  }
  EXPECT_FALSE(probe_log_active());
  note_probe_run(t, "t", by_key, true);  // no log: nothing recorded
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"INDEX PROBE t AS x USING PRIMARY KEY (id) (probed=2 declined=1)",
                                                     "INDEX PROBE t USING PRIMARY KEY (id) (probed=1 declined=0)"}));
  EXPECT_EQ(inner.lines(), (std::vector<std::string>{"INDEX PROBE t USING PRIMARY KEY (id) (probed=0 declined=1)"}));
}

}  // namespace
}  // namespace viduvurar::exec
