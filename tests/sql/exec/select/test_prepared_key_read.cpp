// The prepared primary-key read of a per-row subquery block: which blocks
// are prepared, and which values of the bound leaf a run takes (the rest go
// back to the general path), over a real table read on a snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../select_test_util.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/exec/select/prepared_key_read.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

class PreparedKeyReadTest : public connection::testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    run("CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, cat INTEGER)");
    run("CREATE TABLE sm (id SMALLINT PRIMARY KEY, w TEXT)");
    run("CREATE TABLE g (a INTEGER, b INTEGER, v INTEGER AS (a + b) VIRTUAL, PRIMARY KEY (a, b))");
    run("CREATE INDEX s_cat ON s (cat)");
    run("CREATE VIEW sv AS SELECT id, name FROM s");
    run("INSERT INTO s VALUES (1, 'one', 7), (2, 'two', 7), (3, 'three', 8)");
    run("INSERT INTO sm VALUES (1, 'a'), (2, 'b')");
  }

  // The block of `sql` (a SELECT) with every `$1` replaced by one bound
  // leaf, which `leaf_` then points at.
  sql::SelectStmt block(const std::string& text) {
    auto s = sql::parse_single_statement(text, false);
    EXPECT_TRUE(s.ok()) << text;
    sql::SelectStmt out = *std::get<sql::SelectQuery>(s->node).body.as<sql::SelectStmt>();
    leaf_ = nullptr;
    sql::walk_select_exprs(out, [&](const sql::Expr& slot) {
      sql::walk_expr(slot, [&](const sql::Expr& x) {
        if (!x.is<sql::ex::Parameter>()) return;
        auto& e = const_cast<sql::Expr&>(x);
        e = sql::Expr{sql::ex::BoundColumn{Value::null(), sql::Collation::Binary}};
        leaf_ = &std::get<sql::ex::BoundColumn>(e.node);
      });
    });
    return out;
  }

  // The rendered rows of a run with the leaf holding `v`, or "general" when
  // the run leaves the block to the general path.
  std::string run_with(const PreparedKeyRead& p, const sql::SelectStmt& b, Value v) {
    if (leaf_) leaf_->value = std::move(v);
    storage::ReadTxn snapshot = db_->begin_read();
    auto r = p.run(b, SubqueryTxn{snapshot, {}});
    if (!r.ok()) return "ERROR: " + r.error().message();
    if (!*r) return "general";
    std::string out;
    for (const auto& row : (*r)->rows) {
      out += out.empty() ? "" : " ";
      for (const Value& x : row) out += test::render_value(x);
    }
    return out;
  }

  sql::ex::BoundColumn* leaf_ = nullptr;
  SharedNameMap named_;
};

TEST_F(PreparedKeyReadTest, PreparesBlocksOverOneStoredTableThatNameTheLeadingKey) {
  struct Case {
    const char* sql;
    bool prepared;
  };
  const Case cases[] = {
      {"SELECT name FROM s WHERE id = $1", true},
      {"SELECT s.name FROM s WHERE s.id = $1 AND s.cat > 0", true},
      {"SELECT count(*) FROM s WHERE id BETWEEN $1 AND 3", true},
      // Never read by key: no bound on the first key column.
      {"SELECT name FROM s WHERE cat = $1", false},
      // A view, a derived table, a nested subquery, a join, no WHERE.
      {"SELECT name FROM sv WHERE id = $1", false},
      {"SELECT name FROM (SELECT * FROM s) d WHERE id = $1", false},
      {"SELECT name FROM s WHERE id = $1 AND EXISTS (SELECT 1 FROM sm WHERE sm.id = s.id)", false},
      {"SELECT s.name FROM s JOIN sm ON sm.id = s.id WHERE s.id = $1", false},
      {"SELECT name FROM s", false},
      // A VIRTUAL column would be computed for rows the general path never decodes.
      {"SELECT a FROM g WHERE a = $1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreparedKeyRead::prepare(conn_->catalog, named_, block(c.sql)).has_value(), c.prepared) << c.sql;
  }
  // A result of the enclosing WITH clause hides the table of its name.
  SharedNameMap named;
  named["s"] = intermediate_result_new({"id", "name"}, {}, {sql::Collation::Binary, sql::Collation::Binary});
  EXPECT_FALSE(PreparedKeyRead::prepare(conn_->catalog, named, block("SELECT name FROM s WHERE id = $1")));
}

TEST_F(PreparedKeyReadTest, RunsTakeOnlyValuesThatGiveAPrimaryKeyPath) {
  const sql::SelectStmt point = block("SELECT name FROM s WHERE id = $1");
  const auto p = PreparedKeyRead::prepare(conn_->catalog, named_, point);
  ASSERT_TRUE(p);
  struct Case {
    Value value;
    const char* want;
  };
  const Case cases[] = {
      {Value::integer(2), "'two'"},
      {Value::integer(9), ""},  // no such key: no row, read by key all the same
      {Value::real(3.0), "'three'"},
      {Value::real(2.5), "general"},  // no key of an INTEGER column
      {Value::null(), "general"},
      {Value::text("2"), "general"},  // TEXT against the key: its comparison decides
      {Value::integer(1), "'one'"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_with(*p, point, c.value), c.want) << test::render_value(c.value);

  // A SMALLINT key: a value outside its range is read by key and found
  // nowhere, as on the general path; a fraction gives no key.
  const sql::SelectStmt small = block("SELECT w FROM sm WHERE id = $1");
  const auto ps = PreparedKeyRead::prepare(conn_->catalog, named_, small);
  ASSERT_TRUE(ps);
  EXPECT_EQ(run_with(*ps, small, Value::integer(2)), "'b'");
  EXPECT_EQ(run_with(*ps, small, Value::integer(40000)), "");
  EXPECT_EQ(run_with(*ps, small, Value::real(1.5)), "general");

  // Key ranges in key order; under LIMIT they are left to the general path,
  // a single key is not.
  const sql::SelectStmt range = block("SELECT name FROM s WHERE id >= $1");
  const auto pr = PreparedKeyRead::prepare(conn_->catalog, named_, range);
  ASSERT_TRUE(pr);
  EXPECT_EQ(run_with(*pr, range, Value::integer(2)), "'two' 'three'");
  const sql::SelectStmt limited = block("SELECT name FROM s WHERE id >= $1 LIMIT 1");
  EXPECT_EQ(run_with(*PreparedKeyRead::prepare(conn_->catalog, named_, limited), limited, Value::integer(2)),
            "general");
  const sql::SelectStmt one = block("SELECT name FROM s WHERE id = $1 LIMIT 1");
  EXPECT_EQ(run_with(*PreparedKeyRead::prepare(conn_->catalog, named_, one), one, Value::integer(2)), "'two'");
  // LIMIT 0 runs over no rows on the general path.
  const sql::SelectStmt none = block("SELECT name FROM s WHERE id = 2 LIMIT $1");
  EXPECT_EQ(run_with(*PreparedKeyRead::prepare(conn_->catalog, named_, none), none, Value::integer(0)), "general");
}

}  // namespace
}  // namespace viduvurar::exec
