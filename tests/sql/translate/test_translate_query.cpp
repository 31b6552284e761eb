/*
 * Checks how query SQL becomes the translated statement tree and which constructs are refused,
 * with the exact message. SQL text goes in through the shared test helpers: statement_of gives a
 * tree whose fields are inspected, debug_of a printed tree compared as one string, and error_of
 * the message, which is empty when translation succeeds. Refusals are listed as pairs of input and
 * message for expect_errors. The later tests cover how table qualifiers are resolved and how an
 * expression is turned back into display text.
 */
#include <gtest/gtest.h>

#include "sql/translate/expr_sql.hpp"
#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::debug_of;
using testing::error_of;
using testing::expect_errors;
using testing::statement_of;

// Valid only when the body is a single SELECT block. For a UNION or a DML body as<SelectStmt>()
// has no such node to give, and the result is dereferenced unchecked. The reference points into
// the statement, so keep s alive while using it.
const SelectStmt& block(const Statement& s) { return *s.as<SelectQuery>()->body.as<SelectStmt>(); }

// The first check pins the whole printed tree, so a field added to the printed form of SelectStmt
// changes this expected string too.
TEST(TranslateQuery, SelectBlocks) {
  EXPECT_EQ(
      debug_of("SELECT a FROM t"),
      "Select(SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
      "Column(\"a\"), alias: None }], from: \"t\", from_alias: None, from_subquery: None, from_args: None, "
      "from_json_table: None, joins: [], distinct: false, where_clause: None, order_by: [], limit: None, "
      "offset: "
      "None, group_by: [], having: None }) })");
  // A comma in FROM is stored as a join: t1 is the base table, t2 becomes joins[0] as Cross, and
  // t3 becomes joins[1] as Inner.
  Statement s = statement_of("SELECT * FROM t1, t2 JOIN t3 ON t2.c = t3.c");
  ASSERT_EQ(block(s).joins.size(), 2u);
  EXPECT_EQ(block(s).joins[0].join_type, JoinType::Cross);
  EXPECT_EQ(block(s).joins[1].join_type, JoinType::Inner);
  // With no FROM clause the table name is an empty string, not an absent optional.
  EXPECT_EQ(block(statement_of("SELECT 1")).from, "");

  // Arguments are what set a table function apart from a table. from_args is None for plain t
  // above, holds two entries here, and is present but empty for f().
  s = statement_of("SELECT * FROM generate_series(1, 3) AS g");
  EXPECT_EQ(block(s).from, "generate_series");
  EXPECT_EQ(*block(s).from_alias, "g");
  EXPECT_EQ(block(s).from_args->size(), 2u);
  EXPECT_TRUE(block(statement_of("SELECT * FROM f()")).from_args->empty());

  // A derived table puts its alias where a table name would go and keeps the query in a separate
  // field, both in the base position and on the right of a join.
  s = statement_of("SELECT * FROM (SELECT 1 AS a) AS d JOIN (SELECT 2 AS b) AS e ON true");
  EXPECT_EQ(block(s).from, "d");
  EXPECT_TRUE(block(s).from_subquery.has_value());
  EXPECT_EQ(block(s).joins[0].table.name, "e");
  EXPECT_TRUE(block(s).joins[0].subquery.has_value());

  // With no alias the source is named json_table. The NESTED PATH group counts as one column entry
  // beside id and name, which makes three; its inner tag column is not counted here.
  s = statement_of(
      "SELECT * FROM JSON_TABLE(doc, '$.items[*]' COLUMNS (id FOR ORDINALITY, name TEXT PATH '$.name', "
      "NESTED PATH '$.t[*]' COLUMNS (tag TEXT PATH '$')))");
  EXPECT_EQ(block(s).from, "json_table");
  EXPECT_EQ((*block(s).from_json_table)->root_path, "$.items[*]");
  EXPECT_EQ((*block(s).from_json_table)->columns.size(), 3u);
  // LATERAL is accepted after LEFT JOIN and as the first FROM item; RIGHT JOIN LATERAL is among
  // the refusals below.
  EXPECT_EQ(error_of("SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) AS s ON true"), "");
  EXPECT_EQ(error_of("SELECT * FROM LATERAL (SELECT 1) AS s"), "");
  // A FROM-first block is the usual block.
  EXPECT_EQ(debug_of("FROM t SELECT a WHERE b > 1"), debug_of("SELECT a FROM t WHERE b > 1"));
  // After a wildcard, EXCEPT with a query is still a set operation (whose
  // parenthesised operand is then refused), not a wildcard option.
  EXPECT_EQ(error_of("SELECT * EXCEPT (SELECT * FROM u)"), "unsupported: unsupported set expression");
}

TEST(TranslateQuery, OrderByLimitAndWith) {
  // Positions are stored from zero, so 2 becomes 1. A unary plus on a number still makes a
  // position, so +1 becomes 0 and is not sorted on as a constant.
  Statement s = statement_of("SELECT a FROM t ORDER BY 2, +1");
  EXPECT_EQ(*block(s).order_by[0].output_ordinal, 1u);
  EXPECT_EQ(*block(s).order_by[1].output_ordinal, 0u);
  // An ORDER BY name matches an output alias regardless of case. The alias is stored as written in
  // the select list, and the sort expression becomes the one behind it, here column a.
  s = statement_of("SELECT a AS Total FROM t ORDER BY total");
  EXPECT_EQ(*block(s).order_by[0].output_name, "Total");
  EXPECT_EQ(debug_string(*block(s).order_by[0].expr), "Column(\"a\")");
  // A qualified name is not matched against output aliases, so t.x does not pick up the alias x.
  s = statement_of("SELECT a AS x FROM t ORDER BY t.x");
  EXPECT_FALSE(block(s).order_by[0].output_name);

  // A trailing ORDER BY and LIMIT belong to the whole UNION, so they sit on the CompoundSelect and
  // the left block has none.
  s = statement_of("SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY a LIMIT 5");
  const auto* c = s.as<SelectQuery>()->body.as<CompoundSelect>();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->all);
  EXPECT_EQ(c->order_by.size(), 1u);
  EXPECT_TRUE(c->limit.has_value());
  EXPECT_TRUE(c->left->as<SelectStmt>()->order_by.empty());

  // In the comma form the offset comes first: LIMIT 5, 10 means skip 5 and return 10, the same as
  // the OFFSET spelling.
  for (std::string_view sql : {"SELECT a FROM t LIMIT 5, 10", "SELECT a FROM t LIMIT 10 OFFSET 5 ROWS"}) {
    s = statement_of(sql);
    EXPECT_EQ(debug_string(**block(s).limit), "Literal(Integer(10))") << sql;
    EXPECT_EQ(debug_string(**block(s).offset), "Literal(Integer(5))") << sql;
  }

  // CTE names and their column aliases are folded to lower case, which is how Sales is found again
  // as sales.
  s = statement_of("WITH RECURSIVE Sales(Amount) AS (SELECT 1) SELECT * FROM sales");
  EXPECT_TRUE(s.as<SelectQuery>()->recursive);
  EXPECT_EQ(s.as<SelectQuery>()->ctes[0].name, "sales");
  EXPECT_EQ(s.as<SelectQuery>()->ctes[0].column_aliases, std::vector<std::string>{"amount"});
  // A leading WITH keeps SelectQuery as the outer node even when the main statement is an INSERT,
  // so code that sees a SelectQuery must still look at its body.
  s = statement_of("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x");
  EXPECT_NE(s.as<SelectQuery>()->body.as<InsertStmt>(), nullptr);
  s = statement_of("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d");
  EXPECT_NE(s.as<SelectQuery>()->ctes[0].body.as<DeleteStmt>(), nullptr);
  EXPECT_EQ(s.as<SelectQuery>()->body.as<SelectStmt>()->from, "d");
  // MINUS is another spelling of EXCEPT and leaves no trace in the tree.
  EXPECT_EQ(statement_of("SELECT 1 MINUS SELECT 2").as<SelectQuery>()->body.as<CompoundSelect>()->op,
            SetOperator::Except);
}

// Several inputs hold two unsupported constructs on purpose, to pin which one is reported. FETCH
// is named before FOR UPDATE, INTO before WINDOW, and WINDOW before DISTINCT ON, so reordering the
// checks in the translator changes these messages.
TEST(TranslateQuery, RefusalsNameTheConstruct) {
  // Quoted fragments are printed from the parsed tree, not copied from the input, which is why
  // ROLLUP (a) comes back as ROLLUP ((a)). A signed number in ORDER BY is treated as a position,
  // so -1 is out of range, while +a is refused as an operator.
  expect_errors({
      {"SELECT a FROM t ORDER BY 0", "invalid value: ORDER BY position 0 out of range"},
      {"SELECT a FROM t ORDER BY -1", "invalid value: ORDER BY position -1 out of range"},
      {"SELECT a FROM t ORDER BY +a", "unsupported: unary op: +"},
      {"SELECT a AS x, b AS X FROM t ORDER BY X", "column 'x' is ambiguous"},
      {"SELECT a FROM t ORDER BY ALL", "unsupported: ORDER BY ALL"},
      {"WITH x AS (SELECT 1), X AS (SELECT 2) SELECT 1", "duplicate CTE name: 'x'"},
      {"WITH m AS MATERIALIZED (SELECT 1) SELECT 1", "unsupported: CTE materialization directive"},
      {"WITH d AS (INSERT INTO t VALUES (1) RETURNING a ORDER BY 1) SELECT * FROM d",
       "parse error: ORDER BY / LIMIT / OFFSET not allowed on DML CTE body"},
      {"VALUES (1), (2)", "unsupported: unsupported set expression"},
      {"SELECT * FROM (VALUES (1)) AS v", "unsupported: unsupported set expression"},
      {"(SELECT 1) UNION (SELECT 2)", "unsupported: unsupported set expression"},
      {"SELECT a FROM t FETCH FIRST 1 ROWS ONLY FOR UPDATE", "unsupported: FETCH"},
      {"SELECT a FROM t FOR UPDATE", "unsupported: query locking clause"},
      {"SELECT a INTO n FROM t WINDOW w AS ()", "unsupported: SELECT INTO"},
      {"SELECT DISTINCT ON (a) a FROM t WINDOW w AS ()", "unsupported: WINDOW definitions"},
      {"SELECT DISTINCT ON (a) a FROM t", "unsupported: DISTINCT ON"},
      {"SELECT * FROM (SELECT 1)", "unsupported: derived table requires alias"},
      {"SELECT * FROM (SELECT 1) AS s(a)", "unsupported: table column aliases"},
      {"SELECT * FROM f(a => 1)", "unsupported: non-positional table function argument"},
      {"SELECT * FROM t WITH ORDINALITY", "unsupported: WITH ORDINALITY"},
      {"SELECT * FROM t TABLESAMPLE bernoulli (10)", "unsupported: TABLESAMPLE"},
      {"SELECT * FROM UNNEST(ARRAY[1]) AS u", "unsupported: non-table FROM source"},
      {"SELECT * FROM (a JOIN b ON true)", "unsupported: non-table FROM source"},
      {"SELECT * FROM a RIGHT JOIN LATERAL (SELECT 1) s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT * FROM JSON_TABLE(doc, 42 COLUMNS (a TEXT PATH '$.a'))",
       "unsupported: JSON_TABLE path must be a string literal, got: 42"},
      {"SELECT * FROM t, JSON_TABLE(doc, '$' COLUMNS (a TEXT PATH '$.a'))",
       "unsupported: JSON_TABLE in extra FROM positions not supported"},
      {"SELECT * FROM t JOIN JSON_TABLE(doc, '$' COLUMNS (a TEXT PATH '$.a')) AS j ON true",
       "unsupported: JSON_TABLE on right side of JOIN"},
      {"SELECT t.* FROM t", "unsupported: qualified wildcard (table.*)"},
      {"SELECT * FROM t JOIN u USING (id)", "unsupported: join constraint: USING (id)"},
      {"SELECT * FROM t NATURAL JOIN u", "unsupported: join constraint: NATURAL"},
      {"SELECT a, count(*) FROM t GROUP BY ALL", "unsupported: GROUP BY ALL"},
      {"SELECT a FROM t GROUP BY ROLLUP (a)", "unsupported: expression: ROLLUP ((a))"},
      {"SELECT HIGH_PRIORITY TOP 5 a FROM t", "unsupported: SELECT modifiers"},
      {"SELECT /*+ INDEX(t i) */ HIGH_PRIORITY a FROM t", "unsupported: SELECT optimizer hints"},
      {"SELECT a FROM t FOR XML PATH('row')", "unsupported: query FOR clause"},
      {"SELECT a FROM t FOR UPDATE SETTINGS x = 1", "unsupported: query locking clause"},
      {"SELECT a FROM t SETTINGS max_threads = 8 FORMAT JSON", "unsupported: query SETTINGS"},
      {"SELECT a FROM t FORMAT JSON", "unsupported: query FORMAT"},
      {"SELECT a FROM t ORDER BY a INTERPOLATE (b AS b + 1) LIMIT 1 BY a",
       "unsupported: ORDER BY INTERPOLATE"},
      {"SELECT a FROM t LIMIT 1 BY a", "unsupported: LIMIT BY"},
      {"SELECT a FROM t ORDER BY a WITH FILL FROM 1 TO 10", "unsupported: ORDER BY WITH FILL"},
      {"SELECT * FROM t GLOBAL JOIN u ON t.a = u.a", "unsupported: GLOBAL JOIN"},
      {"SELECT TOP 5 a INTO n FROM t", "unsupported: SELECT TOP"},
      {"SELECT a FROM t PREWHERE b > 1 WHERE c = 2", "unsupported: PREWHERE"},
      {"SELECT a FROM t START WITH p IS NULL CONNECT BY PRIOR id = p", "unsupported: CONNECT BY"},
      {"SELECT PRIOR a FROM t", "unsupported: expression: PRIOR a"},
      {"SELECT a FROM t CLUSTER BY a", "unsupported: CLUSTER BY"},
      {"SELECT a FROM t DISTRIBUTE BY a SORT BY b", "unsupported: DISTRIBUTE BY"},
      {"SELECT a FROM t SORT BY b", "unsupported: SORT BY"},
      {"SELECT a FROM t WINDOW w AS () QUALIFY a = 1", "unsupported: WINDOW definitions"},
      {"SELECT a FROM t QUALIFY a = 1", "unsupported: QUALIFY"},
      {"SELECT AS STRUCT a FROM t", "unsupported: SELECT value table mode"},
      {"FROM t", "unsupported: FROM without SELECT"},
      {"SELECT * EXCLUDE (a) FROM t", "unsupported: wildcard EXCLUDE"},
      {"SELECT * REPLACE (a AS b) EXCEPT (c) FROM t", "unsupported: wildcard EXCEPT"},
      {"SELECT * ILIKE 'a%' FROM t", "unsupported: wildcard ILIKE"},
      {"SELECT * FROM t CROSS APPLY f(t.a)", "unsupported: join type: CROSS APPLY"},
      {"SELECT * FROM t LEFT SEMI JOIN u ON t.a = u.a", "unsupported: join type: LEFT SEMI JOIN"},
      {"SELECT * FROM t ASOF JOIN u ON t.a = u.a", "unsupported: join type: ASOF JOIN"},
      {"SELECT a REGEXP 'x' FROM t", "unsupported: expression: a REGEXP 'x'"},
      {"SELECT CONVERT(a, INT) FROM t", "unsupported: expression: CONVERT(a, INT)"},
  });
}

TEST(TranslateQuery, QualifierResolution) {
  Statement s = statement_of("SELECT T.a FROM t");
  EXPECT_EQ(debug_string(**block(s).columns[0].expr), "QualifiedColumn { table: \"t\", column: \"a\" }");
  // Qualifiers are folded when translated, so nothing changes here.
  EXPECT_FALSE(block(s).columns[0].alias.has_value());
  // A bare table name matches the last part of a schema-qualified table, and the stored qualifier
  // becomes the full name s.orders.
  s = statement_of("SELECT orders.id FROM s.orders");
  EXPECT_EQ(debug_string(**block(s).columns[0].expr),
            "QualifiedColumn { table: \"s.orders\", column: \"id\" }");
  // The output column keeps the name the user wrote.
  ASSERT_TRUE(block(s).columns[0].alias.has_value());
  EXPECT_EQ(*block(s).columns[0].alias, "orders.id");
  // The inner x of a subquery shadows the ambiguous outer pair.
  EXPECT_EQ(
      error_of("SELECT 1 FROM t AS x JOIN u AS y ON true WHERE EXISTS (SELECT 1 FROM v AS x WHERE x.a = 1)"),
      "");
  // A derived table without LATERAL cannot see its left neighbour, so a.x is not found there; the
  // same query with LATERAL passes below. The names old and new have no meaning in a plain SELECT.
  expect_errors({
      {"SELECT x.a FROM t AS x JOIN u AS x ON true", "column 'x.a' is ambiguous"},
      {"SELECT z.a FROM t", "column 'z.a' not found"},
      {"SELECT old.v FROM t", "column 'old.v' not found"},
      {"SELECT * FROM a JOIN (SELECT a.x) AS d ON true", "column 'a.x' not found"},
  });
  EXPECT_EQ(error_of("SELECT * FROM a JOIN LATERAL (SELECT a.x) AS d ON true"), "");
  // An upsert brings extra qualifiers into scope: excluded and the target table inside DO UPDATE,
  // and old and new in RETURNING.
  EXPECT_EQ(
      error_of("INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET v = excluded.v + t.v WHERE t.v < 10 "
               "RETURNING old.v, new.v"),
      "");
  // Both old and new resolve in a trigger body, whatever event the trigger fires on.
  EXPECT_EQ(error_of("CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a, old.b); END"),
            "");
  // Passing true makes parsing lenient, so z.a gets through although the same text is an error in
  // the list above.
  auto lenient = parse_script("SELECT z.a FROM t", true);
  EXPECT_TRUE(lenient.ok());
}

// The text from expr_to_sql is for display and cannot stand in for the source. Grouping
// parentheses, string quotes and the OVER clause are dropped, and CASE prints as a question mark.
TEST(TranslateQuery, ExprToSql) {
  struct Case {
    std::string_view sql, text;
  } cases[] = {
      {"SELECT a + b * c", "a + b * c"},
      {"SELECT (a + b) * c", "a + b * c"},
      {"SELECT count(DISTINCT x)", "COUNT(DISTINCT x)"},
      {"SELECT CASE WHEN a THEN 1 END", "?"},
      {"SELECT count(*)", "COUNT(*)"},
      {"SELECT 'x' || 1", "x || 1"},
      {"SELECT row_number() OVER ()", "ROW_NUMBER()"},
  };
  // The temporary statement lives until the end of the full expression, so the column reference is
  // still valid while it is rendered.
  for (const auto& c : cases)
    EXPECT_EQ(expr_to_sql(**block(statement_of(c.sql)).columns[0].expr), c.text) << c.sql;
}

}  // namespace
}  // namespace viduvurar::sql
