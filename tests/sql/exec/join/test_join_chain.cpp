// Join chains over catalog tables of a real in-memory database, on a read
// snapshot and inside the write transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec::test {
namespace {

Value join_chain_I(std::int64_t v) { return Value::integer(v); }
Value join_chain_N() { return Value::null(); }
Value join_chain_T(const char* s) { return Value::text(s); }

// Fixture for joins run end to end: SetUp commits five small tables, and run() takes a query
// through source resolution, column planning, probe planning and the join itself. Expected rows in
// the tests follow from the data below.
class JoinChain : public plan::testing::PlanTest {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs on half-filled tables.
  void SetUp() override {
    PlanTest::SetUp();
    ASSERT_EQ(create({"CREATE TABLE l (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)",
                      "CREATE TABLE r (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)",
                      "CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT)",
                      "CREATE TABLE o (id INTEGER PRIMARY KEY, cid INTEGER, pid INTEGER)",
                      "CREATE TABLE pr (id INTEGER PRIMARY KEY, title TEXT)"}),
              "");
    storage::WriteTxn w = begin_write();
    // On l.k = r.k only l 1 finds partners, r 10 and r 11. l 2 has a k that r lacks, and the NULL
    // k of l 3 equals nothing, not even the NULL k of r 13.
    put(w, "l", {{join_chain_I(1), join_chain_I(1), join_chain_I(10)}, {join_chain_I(2), join_chain_I(2), join_chain_I(20)}, {join_chain_I(3), join_chain_N(), join_chain_I(30)}});
    put(w, "r", {{join_chain_I(10), join_chain_I(1), join_chain_I(1)}, {join_chain_I(11), join_chain_I(1), join_chain_I(2)}, {join_chain_I(12), join_chain_I(3), join_chain_I(3)}, {join_chain_I(13), join_chain_N(), join_chain_I(4)}});
    put(w, "c", {{join_chain_I(1), join_chain_T("x")}, {join_chain_I(2), join_chain_T("y")}});
    // o 12 has no pid and o 13 names a cid that c lacks, so outer joins have rows to fill with
    // NULL and inner joins have rows to drop.
    put(w, "o", {{join_chain_I(10), join_chain_I(1), join_chain_I(100)}, {join_chain_I(11), join_chain_I(1), join_chain_I(101)}, {join_chain_I(12), join_chain_I(2), join_chain_N()}, {join_chain_I(13), join_chain_I(3), join_chain_I(100)}});
    put(w, "pr", {{join_chain_I(100), join_chain_T("pen")}, {join_chain_I(101), join_chain_T("ink")}});
    // Without the commit, the read snapshots that run() opens later would find the tables empty.
    ASSERT_TRUE(w.commit().ok());
  }

  // Writes through the caller's open transaction and leaves the commit to it. The table must
  // already be in catalog_, since the lookup result is dereferenced directly.
  void put(storage::WriteTxn& w, const char* table, const std::vector<JRow>& rows) {
    plan::testing::write_table_rows(w, *catalog::find_table(catalog_, table), rows);
  }

  // An empty error means the join succeeded; columns and rows are filled only then. planned is set
  // once the sources resolve, so after a missing table it is false without any plan having been
  // tried.
  struct Outcome {
    std::string error;
    std::vector<std::string> columns;
    std::vector<JRow> rows;
    bool planned = false;
  };

  // Returns failures as text in Outcome::error so that tests can compare messages. With txn the
  // join reads through that open write transaction, without it through a fresh read snapshot.
  Outcome run(std::string_view sql, storage::WriteTxn* txn = nullptr) {
    Outcome o;
    const sql::SelectStmt block = parse_block(sql);
    auto sources = resolve_join_sources(catalog_, block);
    if (!sources.ok()) {
      o.error = sources.error().message();
      return o;
    }
    const std::optional<JoinColumnPlan> plan = prepare_join(block, *sources);
    o.planned = plan.has_value();
    // p points into plan, which must stay alive through the join. A null p means no narrowing:
    // whole rows are decoded.
    const JoinColumnPlan* p = plan ? &*plan : nullptr;
    // Holds an error until one of the two branches assigns the real result.
    Result<JoinedTableRows, sql::SqlError> joined = Err{sql::SqlError::plan("not run")};
    const JoinProbePlan probes = plan_probe_joins(block.joins, *sources);
    if (txn) {
      joined = join_two_sources(RunView(*txn, {}), block.joins, *sources, p, &probes);
    } else {
      // The snapshot ends with this block, while joined is read after it.
      storage::ReadTxn snapshot = db_->begin_read();
      joined = join_two_sources(RunView(snapshot, {}), block.joins, *sources, p, &probes);
    }
    if (!joined.ok()) {
      o.error = joined.error().message();
      return o;
    }
    for (const sql::ColumnDef& c : joined->columns) o.columns.push_back(c.name);
    o.rows = std::move(joined->rows);
    return o;
  }

  static std::string names(const Outcome& o) {
    std::string s;
    for (const std::string& n : o.columns) s += (s.empty() ? "" : " ") + n;
    return s;
  }
};

TEST_F(JoinChain, StarDecodesEverythingAndNamesColumnsByQualifier) {
  // The same table on both sides, so the aliases alone tell the columns apart. The star needs all
  // columns, hence no plan.
  const Outcome o = run("SELECT * FROM c AS u JOIN c AS w ON u.id = w.id");
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.planned);
  EXPECT_EQ(names(o), "u.id u.name w.id w.name");
  EXPECT_EQ(render_rows(o.rows, {0, 1, 2, 3}), "(1,Text(\"x\"),1,Text(\"x\"))(2,Text(\"y\"),2,Text(\"y\"))");
}

TEST_F(JoinChain, PlanNarrowsDecodingAndTheLastJoin) {
  // l 1 pairs with r 10 and r 11; l 2 and l 3 have no partner and are kept by the LEFT JOIN with a
  // NULL r.id. The k columns serve the condition but are absent from the output.
  const Outcome o = run("SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k");
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(o.planned);
  EXPECT_EQ(names(o), "l.id r.id");
  EXPECT_EQ(render_rows(o.rows, {0, 1}), "(1,10)(1,11)(2,None)(3,None)");

  // A residual conjunct or a computed key in the last ON: the condition
  // reads l.k and r.k, the rows keep only what the select list reads.
  for (const char* sql : {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k AND r.id > 10",
                          "SELECT l.id, r.id FROM l JOIN r ON r.k = l.k + 0 AND r.id > 10"}) {
    const Outcome narrow = run(sql);
    ASSERT_EQ(narrow.error, "") << sql;
    EXPECT_EQ(names(narrow), "l.id r.id") << sql;
    // Of the pairs (1,10) and (1,11), r.id > 10 leaves the second.
    EXPECT_EQ(render_rows(narrow.rows, {0, 1}), "(1,11)") << sql;
    // render_rows prints the requested positions, so a leftover k column would show up only in the
    // row size.
    EXPECT_EQ(narrow.rows[0].size(), 2u) << sql;
  }
}

TEST_F(JoinChain, PlanDecisions) {
  struct Case {
    const char* sql;
    bool planned;
    const char* per_source;  // "0,1|0" per source
  };
  // In the first case the select list reads l.id (0) and the condition l.k and r.k (1 in each
  // table), giving "0,1|1". WHERE and ORDER BY add their columns. A bare x is in both tables, so
  // it gives no plan, as do a subquery and a star. The last case reads no column at all, yet has a
  // plan: two empty lists, "|".
  const Case cases[] = {
      {"SELECT l.id FROM l JOIN r ON l.k = r.k", true, "0,1|1"},
      {"SELECT l.id FROM l JOIN r ON l.k = r.k WHERE r.x > 1 ORDER BY l.x", true, "0,1,2|1,2"},
      {"SELECT x FROM l JOIN r ON l.k = r.k", false, ""},
      {"SELECT l.id FROM l JOIN r ON l.k = r.k WHERE x > 1", false, ""},
      {"SELECT l.id FROM l JOIN r ON l.k = r.k ORDER BY x", false, ""},
      {"SELECT l.id FROM l JOIN r ON l.k = r.k WHERE l.id IN (SELECT 1)", false, ""},
      {"SELECT * FROM l JOIN r ON true", false, ""},
      {"SELECT 1 FROM l CROSS JOIN r", true, "|"},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt block = parse_block(c.sql);
    auto sources = resolve_join_sources(catalog_, block);
    ASSERT_TRUE(sources.ok()) << c.sql;
    const auto plan = prepare_join(block, *sources);
    EXPECT_EQ(plan.has_value(), c.planned) << c.sql;
    if (!plan) continue;
    std::string got;
    for (std::size_t s = 0; s < plan->per_source_columns.size(); ++s) {
      if (s) got += '|';
      for (std::size_t i = 0; i < plan->per_source_columns[s].size(); ++i)
        got += fmt::format("{}{}", i ? "," : "", plan->per_source_columns[s][i]);
    }
    EXPECT_EQ(got, c.per_source) << c.sql;
  }
}

TEST_F(JoinChain, ChainsOfThreeTables) {
  // c 1 meets o 10 and o 11, c 2 meets o 12, and o 13 drops out at the first join. The LEFT JOIN
  // then keeps o 12, whose NULL pid finds no title.
  const Outcome o = run("SELECT c.name, o.id, pr.title FROM c JOIN o ON o.cid = c.id LEFT JOIN pr ON pr.id = o.pid");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(names(o), "c.name o.id pr.title");
  EXPECT_EQ(render_rows(o.rows, {0, 1, 2}),
            "(Text(\"x\"),10,Text(\"pen\"))(Text(\"x\"),11,Text(\"ink\"))(Text(\"y\"),12,None)");

  const Outcome right = run("SELECT o.id, c.name FROM c RIGHT JOIN o ON o.cid = c.id");
  ASSERT_EQ(right.error, "");
  // Joined rows hold their columns in source order, c.name before o.id, whatever the select list
  // says; {1, 0} prints o.id first. o 13 has no customer row and stays with a NULL name.
  EXPECT_EQ(render_rows(right.rows, {1, 0}), "(10,Text(\"x\"))(11,Text(\"x\"))(12,Text(\"y\"))(13,None)");
}

TEST_F(JoinChain, MissingTablesAndEmptySources) {
  EXPECT_EQ(run("SELECT * FROM c JOIN nosuch ON true").error, "table 'nosuch' not found");
  // With both tables missing, the first one in FROM is reported, spelled as in the query.
  EXPECT_EQ(run("SELECT * FROM Nowhere JOIN nosuch ON true").error, "table 'Nowhere' not found");

  ASSERT_EQ(create({"CREATE TABLE e (id INTEGER PRIMARY KEY, v INTEGER)"}), "");
  // e has no rows, so each c row must come out unmatched, with NULL for e.id.
  const Outcome o = run("SELECT e.id, c.id FROM e RIGHT JOIN c ON e.v = c.id");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(render_rows(o.rows, {0, 1}), "(None,1)(None,2)");
}

TEST_F(JoinChain, WriteTransactionSeesItsOwnRows) {
  storage::WriteTxn w = begin_write();
  put(w, "o", {{join_chain_I(14), join_chain_I(2), join_chain_I(101)}});
  // delete_key takes the encoded primary key, so this removes the row of o with id 10.
  ASSERT_TRUE(w.delete_key("o", [] {
                sql::ByteBuffer k;
                sql::encode_key_value(Value::integer(10), k);
                return k;
              }())
                  .ok());
  const Outcome o = run("SELECT o.id, pr.title FROM c JOIN o ON o.cid = c.id JOIN pr ON pr.id = o.pid", &w);
  ASSERT_EQ(o.error, "");
  // o 10 is gone and the uncommitted o 14 is there; o 12 has no pid and o 13 no match in c.
  EXPECT_EQ(render_rows(o.rows, {0, 1}), "(11,Text(\"ink\"))(14,Text(\"ink\"))");
  // The committed state is unchanged.
  const Outcome before = run("SELECT o.id, pr.title FROM c JOIN o ON o.cid = c.id JOIN pr ON pr.id = o.pid");
  // w is still open here; this run reads a snapshot of its own, so o 10 is back and o 14 is not
  // visible.
  EXPECT_EQ(render_rows(before.rows, {0, 1}), "(10,Text(\"pen\"))(11,Text(\"ink\"))");
}

TEST_F(JoinChain, CancelledReadsLeaveNoRows) {
  storage::ReadTxn snapshot = db_->begin_read();
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  // The token is cancelled before the join starts and is attached to the snapshot, so the join
  // meets it on reading.
  snapshot.set_cancel(token);
  const sql::SelectStmt block = parse_block("SELECT l.id FROM l JOIN r ON l.k = r.k");
  auto sources = resolve_join_sources(catalog_, block);
  ASSERT_TRUE(sources.ok());
  const JoinProbePlan probes = plan_probe_joins(block.joins, *sources);
  auto joined = join_two_sources(RunView(snapshot, {}), block.joins, *sources, nullptr, &probes);
  ASSERT_FALSE(joined.ok());
  // The failure must be recognisable as an interruption, not as some other error.
  EXPECT_TRUE(joined.error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::exec::test
