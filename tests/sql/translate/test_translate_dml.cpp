/*
 * Checks how INSERT, UPDATE and DELETE become statement trees and which forms are refused.
 * Accepted SQL goes through statement_of or debug_of and is examined either by field or by
 * searching the printed tree; refused SQL is compared by its error text. The last test follows a
 * target alias through the tree, where references to it are rewritten so that they still mean the
 * target row inside assignments, subqueries, RETURNING and ON CONFLICT. The expected strings copy
 * the debug format exactly, so a change to that format breaks them even when translation is
 * unchanged.
 */
#include <gtest/gtest.h>

#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::debug_of;
using testing::error_of;
using testing::expect_errors;
using testing::statement_of;

// Name folding differs by statement. INSERT lower-cases its table and columns, and so do conflict
// targets, conflict assignments and constraint names, while UPDATE keeps Items and Name as
// written. Code that looks names up from these trees cannot assume one spelling.
TEST(TranslateDml, NamesAndSources) {
  Statement s = statement_of("INSERT INTO Items (Id, Name) VALUES (1, 'a')");
  EXPECT_EQ(s.as<InsertStmt>()->table, "items");
  EXPECT_EQ(s.as<InsertStmt>()->columns, (std::vector<std::string>{"id", "name"}));
  s = statement_of("UPDATE Items SET Name = 'b'");
  EXPECT_EQ(s.as<UpdateStmt>()->table, "Items");
  EXPECT_EQ(s.as<UpdateStmt>()->assignments[0].column, "Name");
  EXPECT_EQ(
      debug_of("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING"),
      "Insert(InsertStmt { table: \"t\", columns: [], source: Values([[Literal(Integer(1))]]), on_conflict: "
      "Some(OnConflictClause { target: None, action: DoNothing }), returning: None })");
  s = statement_of("INSERT INTO t SELECT * FROM u LIMIT 3");
  // The LIMIT belongs to the source query, so it has to survive inside the SELECT body and not be
  // lost or attached to the INSERT.
  EXPECT_TRUE(s.as<InsertStmt>()->source.query()->body.as<SelectStmt>()->limit.has_value());
  s = statement_of("INSERT INTO t VALUES (1) ON CONFLICT (A, B) DO UPDATE SET C = 1");
  EXPECT_NE(debug_string(s).find(
                "target: Some(Columns([\"a\", \"b\"])), action: DoUpdate { assignments: [(\"c\", "),
            std::string::npos);
  s = statement_of("INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT Uq_Name DO NOTHING");
  EXPECT_NE(debug_string(s).find("Constraint(\"uq_name\")"), std::string::npos);
  // OLD.* and old.* must both become AllFromOld, in the order written, while new.a stays a
  // qualified column; the qualifier is matched without regard to case.
  s = statement_of("UPDATE t SET a = 1 RETURNING old.*, new.a, OLD.*");
  EXPECT_NE(debug_string(s).find(
                "returning: Some([AllFromOld, Expr { expr: QualifiedColumn { table: \"new\", column: "
                "\"a\" }, alias: None }, AllFromOld])"),
            std::string::npos);
  EXPECT_NE(debug_of("DELETE FROM t RETURNING *").find("returning: Some([AllColumns])"), std::string::npos);
  // X.* names the alias x in another case and means the target's own columns, so it collapses to
  // the same AllColumns as a bare star.
  EXPECT_NE(debug_of("UPDATE t AS x SET a = 1 RETURNING X.*").find("returning: Some([AllColumns])"),
            std::string::npos);
  EXPECT_EQ(error_of("INSERT INTO t VALUES ((SELECT 1))"), "");
}

TEST(TranslateDml, RefusalsNameTheConstruct) {
  // Rows with two refusable parts fix the order of checks: optimizer hints are reported before
  // IGNORE, before UPDATE FROM and before multiple DELETE targets. Clauses attached to VALUES are
  // refused separately from the same clauses on a SELECT source, which is why ORDER BY, LIMIT and
  // WITH each have a message that mentions INSERT VALUES.
  expect_errors({
      {"UPDATE t SET a=1 FROM u", "unsupported: UPDATE FROM"},
      {"UPDATE OR IGNORE t SET a = 1", "unsupported: UPDATE OR conflict policy"},
      {"UPDATE t SET a = 1 LIMIT 1", "unsupported: UPDATE LIMIT"},
      {"UPDATE t SET (a, b) = (1, 2)", "unsupported: tuple assignment"},
      {"DELETE FROM t USING u", "unsupported: DELETE USING"},
      {"DELETE FROM a, b", "unsupported: multi-table DELETE"},
      {"DELETE t1, t2 FROM t1", "unsupported: multi-target DELETE"},
      {"DELETE FROM t ORDER BY a", "unsupported: DELETE ORDER BY"},
      {"DELETE FROM t LIMIT 1", "unsupported: DELETE LIMIT"},
      {"UPDATE a JOIN b ON true SET x = 1", "unsupported: UPDATE with joined target"},
      {"DELETE FROM (SELECT 1) AS s", "unsupported: non-table DELETE target"},
      {"UPDATE f(1) SET x = 1", "unsupported: UPDATE target function arguments"},
      {"INSERT INTO t DEFAULT VALUES", "parse error: INSERT requires VALUES or SELECT"},
      {"INSERT INTO t VALUES (1) ORDER BY 1", "unsupported: ORDER BY on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) LIMIT 1", "unsupported: LIMIT/OFFSET on INSERT VALUES"},
      {"INSERT INTO t WITH x AS (SELECT 1) VALUES (1)", "unsupported: WITH on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "unsupported: INSERT OR conflict policy"},
      {"REPLACE INTO t VALUES (1)", "unsupported: REPLACE INTO"},
      {"INSERT IGNORE INTO t VALUES (1)", "unsupported: INSERT IGNORE"},
      {"INSERT /*+ APPEND */ IGNORE INTO t VALUES (1)", "unsupported: INSERT optimizer hints"},
      {"UPDATE /*+ x */ t SET a = 1 FROM u", "unsupported: UPDATE optimizer hints"},
      {"DELETE /*+ x */ t1, t2 FROM t1", "unsupported: DELETE optimizer hints"},
      {"INSERT INTO t SETTINGS async_insert = 1 VALUES (1)", "unsupported: INSERT SETTINGS"},
      {"INSERT INTO t FORMAT CSV", "unsupported: INSERT FORMAT"},
      {"INSERT OVERWRITE TABLE t SELECT * FROM u", "unsupported: INSERT OVERWRITE"},
      {"INSERT INTO t VALUES (1) AS new ON DUPLICATE KEY UPDATE a = new.a",
       "unsupported: INSERT proposed-row aliases"},
      {"INSERT INTO t SET a = 1", "unsupported: INSERT SET assignments"},
      {"INSERT INTO t PARTITION (p1) VALUES (1)", "unsupported: INSERT PARTITION"},
      {"INSERT LOW_PRIORITY INTO t VALUES (1)", "unsupported: INSERT priority"},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING",
       "parse error: qualified constraint names not supported"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET (a, b) = (1, 2)",
       "unsupported: tuple assignment in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1",
       "parse error: ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = (SELECT 1)",
       "unsupported: subqueries in ON CONFLICT"},
      {"UPDATE t SET a = 1 RETURNING t.*",
       "unsupported: RETURNING t.* \xE2\x80\x94 only old.* and new.* qualified wildcards allowed"},
      {"UPDATE t SET a = 1 RETURNING count(*)",
       "unsupported: aggregate functions are not allowed in RETURNING"},
      {"UPDATE t SET a = 1 RETURNING row_number() OVER ()",
       "unsupported: window functions are not allowed in RETURNING"},
      {"UPDATE t SET a = 1 RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
  });
}

TEST(TranslateDml, TargetAliasScoping) {
  // Outside a subquery there is a single row in scope, so the alias is simply dropped: a.y becomes
  // Column("y") and a.id becomes Column("id").
  Statement s = statement_of("UPDATE t AS a SET x = a.y + 1 WHERE a.id = 5");
  EXPECT_EQ(debug_string(s.as<UpdateStmt>()->assignments[0].value),
            "BinaryOp { left: Column(\"y\"), op: Add, right: Literal(Integer(1)) }");
  EXPECT_EQ(debug_string(**s.as<UpdateStmt>()->where_clause),
            "BinaryOp { left: Column(\"id\"), op: Eq, right: Literal(Integer(5)) }");

  // Inside a subquery a bare id could bind to s, so the outer reference keeps a qualifier, with
  // the alias a replaced by the real table name t.
  s = statement_of("DELETE FROM t AS a WHERE EXISTS (SELECT 1 FROM s WHERE s.id = a.id)");
  std::string d = debug_string(s);
  EXPECT_NE(
      d.find(
          "QualifiedColumn { table: \"s\", column: \"id\" }, op: Eq, right: QualifiedColumn { table: \"t\", "
          "column: \"id\" }"),
      std::string::npos)
      << d;

  // Here the subquery reads the same table as the target. Writing a.k as t.k would bind it to the
  // inner t and compare a row with itself, so the inner source first gets a generated alias and
  // its own t.k moves to that alias. The name t is then free to mean the outer row.
  s = statement_of("DELETE FROM t AS a WHERE EXISTS (SELECT 1 FROM t WHERE t.k = a.k)");
  d = debug_string(s);
  EXPECT_NE(d.find("from_alias: Some(\"__reduvez_dml_scope_0\")"), std::string::npos) << d;
  EXPECT_NE(d.find("QualifiedColumn { table: \"__reduvez_dml_scope_0\", column: \"k\" }, op: Eq, right: "
                   "QualifiedColumn { table: \"t\", column: \"k\" }"),
            std::string::npos)
      << d;

  s = statement_of("UPDATE t AS a SET x = 1 RETURNING a.x, new.x, old.x");
  // This reference points into s, so the checks on ret must finish before s is assigned again
  // below.
  const auto& ret = *s.as<UpdateStmt>()->returning;
  EXPECT_EQ(debug_string(**ret[0].expr), "Column(\"x\")");
  // Dropping the qualifier would also change the output column's name, so the written text a.x is
  // kept as an alias.
  EXPECT_EQ(*ret[0].alias, "a.x");
  EXPECT_EQ(debug_string(**ret[1].expr), "QualifiedColumn { table: \"new\", column: \"x\" }");

  // excluded keeps its qualifier, since it names the proposed row, while a.v shrinks to a plain
  // column of the existing row.
  s = statement_of("INSERT INTO t AS a VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v + a.v");
  EXPECT_EQ(debug_string(s.as<InsertStmt>()->on_conflict->action.assignments[0].value),
            "BinaryOp { left: QualifiedColumn { table: \"excluded\", column: \"v\" }, op: Add, right: "
            "Column(\"v\") }");

  // Once a target has an alias, its table name no longer resolves, so t.y is not found. The alias
  // of an INSERT target is not visible in the source query either, which makes a.x unknown there.
  expect_errors({
      {"UPDATE t AS a SET x = 1 WHERE t.y = 2", "column 't.y' not found"},
      {"UPDATE t AS a SET x = 1 RETURNING (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
      {"INSERT INTO t AS excluded VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
       "column 'excluded.v' is ambiguous"},
      {"INSERT INTO t AS a SELECT a.x FROM u", "column 'a.x' not found"},
      {"UPDATE t AS a SET x = (SELECT 1 FROM s JOIN s ON true)",
       "unsupported: duplicate source qualifier 's'"},
      {"DELETE FROM t AS a WHERE EXISTS (SELECT * FROM s JOIN t ON true)",
       "unsupported: joined wildcard projection whose source qualifier captures a DML target alias"},
  });
  // The same wildcard over a single source must not hit the joined-wildcard refusal listed in the
  // table above.
  EXPECT_EQ(error_of("DELETE FROM t AS a WHERE EXISTS (SELECT * FROM t)"), "");
}

}  // namespace
}  // namespace viduvurar::sql
