// Refusal and error texts of the translators that the other translation
// suites do not already pin down: one SQL snippet per message, the whole
// displayed text compared.
#include <gtest/gtest.h>

#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::expect_errors;

// SET TIME ZONE is probed by kind of value. A function call fits none of the accepted kinds. The
// prefix ~ reaches the branch for signed numeric offsets, and the message quotes just the operand,
// 5. An interval is judged by its units first: '1 month' is refused for holding a month, while
// '3000000 hours' has time units alone and is refused for its size, 3000000 * 3600 = 10800000000
// seconds.
TEST(RefusalTexts, Statements) {
  // The prefix is part of each expected text, so moving a refusal from "unsupported" to "parse
  // error" or "invalid timezone" fails its row even when the rest of the wording stays the same.
  expect_errors({
      {"DROP MATERIALIZED VIEW a, b", "unsupported: multi-matview DROP"},
      {"EXPLAIN ESTIMATE SELECT 1", "unsupported: EXPLAIN ESTIMATE"},
      {"EXPLAIN VERBOSE QUERY PLAN SELECT 1", "unsupported: EXPLAIN VERBOSE"},
      {"SET TIME ZONE now()",
       "parse error: SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: now()"},
      {"SET TIME ZONE ~5", "parse error: SET TIME ZONE expects a signed numeric offset, got: 5"},
      {"SET TIME ZONE INTERVAL '1 month'",
       "invalid timezone: time zone intervals cannot contain months or days"},
      {"SET TIME ZONE INTERVAL '3000000 hours'", "invalid timezone: time zone interval is out of range"},
  });
}

// A FROM after a CTE body can belong to the CTE or open a FROM-first query. It counts as the CTE's
// own when another CTE follows, when the statement is a DELETE or INSERT, or when the following
// SELECT has its own FROM, as in FROM x SELECT * FROM c. The FROM in IS DISTINCT FROM, and a FROM
// in the second arm of a UNION, do not count as that SELECT's clause, so those rows must not yield
// the "CTE FROM" text. With no SELECT after it, the leading FROM gets its own message.
TEST(RefusalTexts, QueriesAndFrom) {
  // Rows with two refusable constructs fix which check reports first, so reordering checks in the
  // translator breaks them. For a table, partitions come before the JSON path, the JSON path
  // before TABLESAMPLE, and TABLESAMPLE before index hints; table hints come before the version,
  // and the version before WITH ORDINALITY. Column aliases win over function SETTINGS. For a
  // query, EXCLUDE precedes INTO, INTO precedes LATERAL VIEW, and LATERAL VIEW precedes PREWHERE;
  // FORMAT precedes pipe operators, which precede LIMIT BY.
  expect_errors({
      {"WITH a AS (WITH b AS (SELECT 1) SELECT * FROM b) SELECT * FROM a",
       "unsupported: nested WITH in CTE body"},
      {"WITH c AS (SELECT 1) FROM x SELECT * FROM c", "unsupported: CTE FROM"},
      {"WITH c AS MATERIALIZED (SELECT 1) FROM x, d (a) AS (SELECT 2) SELECT 1", "unsupported: CTE FROM"},
      {"WITH c AS (SELECT 1), d AS (WITH e AS (SELECT 1) SELECT 1) FROM x DELETE FROM t",
       "unsupported: CTE FROM"},
      {"WITH c AS (SELECT 1) FROM x INSERT INTO t SELECT * FROM c", "unsupported: CTE FROM"},
      {"WITH c AS (SELECT 1) FROM c SELECT *", ""},
      {"WITH c AS (SELECT 1) FROM c SELECT a IS DISTINCT FROM b WHERE a > 1", ""},
      {"WITH c AS (SELECT 1) FROM c SELECT 1 UNION SELECT a FROM c", ""},
      {"WITH c AS (SELECT 1) FROM c", "unsupported: FROM without SELECT"},
      {"SELECT * FROM (WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d) AS s",
       "unsupported: WITH-DML inside subqueries (PG forbids)"},
      {"SELECT x IN (WITH d AS (SELECT 1) SELECT 1)", "unsupported: CTEs in subqueries"},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d ORDER BY 1", ""},
      {"SELECT 1 UNION BY NAME SELECT 2", "unsupported: BY NAME set operations"},
      {"SELECT 1 UNION ALL BY NAME SELECT 2", "unsupported: BY NAME set operations"},
      {"SELECT a, b EXCLUDE (c) FROM t", "unsupported: SELECT EXCLUDE"},
      {"SELECT *, a + 1 AS x EXCLUDE c INTO n FROM t", "unsupported: SELECT EXCLUDE"},
      {"SELECT TOP 1 a EXCLUDE (c) FROM t", "unsupported: SELECT TOP"},
      {"SELECT a, * EXCLUDE (c) FROM t", "unsupported: wildcard EXCLUDE"},
      {"SELECT a exclude, b exclude FROM t", ""},
      {"INSERT INTO t VALUES (1) RETURNING a exclude", ""},
      {"SELECT * REPLACE (a AS b) FROM t", "unsupported: wildcard REPLACE"},
      {"SELECT * RENAME (a AS b) FROM t", "unsupported: wildcard RENAME"},
      {"SELECT * FROM t, JSON_TABLE('[]', '$[*]' COLUMNS (a INT PATH '$.a')) AS j",
       "unsupported: JSON_TABLE in extra FROM positions not supported"},
      {"SELECT * FROM t JOIN JSON_TABLE('[]', '$[*]' COLUMNS (a INT PATH '$.a')) AS j ON true",
       "unsupported: JSON_TABLE on right side of JOIN"},
      {"SELECT * FROM JSON_TABLE('[]', 42 COLUMNS (a INT PATH '$.a')) AS j",
       "unsupported: JSON_TABLE path must be a string literal, got: 42"},
      {"SELECT * FROM a RIGHT JOIN LATERAL (SELECT 1) AS s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT * FROM a FULL JOIN LATERAL (SELECT 1) AS s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported: GROUP BY modifiers"},
      {"SELECT * FROM t WITH (NOLOCK)", "unsupported: table hints"},
      {"SELECT * FROM t FOR SYSTEM_TIME AS OF '2020-01-01'", "unsupported: table version"},
      {"SELECT * FROM t PARTITION (p0)", "unsupported: table partitions"},
      {"SELECT * FROM t USE INDEX (i)", "unsupported: table index hints"},
      {"SELECT * FROM c, c.c_orders[0].items AS o", "unsupported: table JSON path"},
      {"SELECT * FROM t[0] PARTITION (p0)", "unsupported: table partitions"},
      {"SELECT * FROM t['k'] TABLESAMPLE bernoulli (1)", "unsupported: table JSON path"},
      {"UPDATE t[0] SET a = 1", "unsupported: table JSON path"},
      {"DELETE FROM t[0].x", "unsupported: table JSON path"},
      {"SELECT a FROM t LATERAL VIEW explode(b) x AS c", "unsupported: LATERAL VIEW"},
      {"SELECT a INTO n FROM t LATERAL VIEW explode(b) x", "unsupported: SELECT INTO"},
      {"SELECT a FROM t LATERAL VIEW explode(b) x PREWHERE a > 1", "unsupported: LATERAL VIEW"},
      {"SELECT 1 |> WHERE x", "unsupported: query pipe operators"},
      {"FROM t |> SELECT a", "unsupported: query pipe operators"},
      {"SELECT a FROM t FORMAT JSON |> WHERE x", "unsupported: query FORMAT"},
      {"SELECT a FROM t |> WHERE x LIMIT 1 BY a", "unsupported: query pipe operators"},
      {"SELECT (a).* FROM t", "unsupported: qualified wildcard (table.*)"},
      {"SELECT * FROM t FOR SYSTEM_TIME AS OF now() WITH (NOLOCK)", "unsupported: table hints"},
      {"SELECT * FROM t FOR SYSTEM_TIME AS OF now() WITH ORDINALITY", "unsupported: table version"},
      {"SELECT * FROM t PARTITION (p0) TABLESAMPLE bernoulli (1)", "unsupported: table partitions"},
      {"SELECT * FROM t IGNORE INDEX (i) TABLESAMPLE bernoulli (1)", "unsupported: TABLESAMPLE"},
      {"SELECT * FROM t AS x FORCE KEY FOR JOIN (k)", "unsupported: table index hints"},
      {"SELECT * FROM numbers(10, SETTINGS max_threads = 1) AS n", "unsupported: table function SETTINGS"},
      {"SELECT * FROM numbers(SETTINGS a = 1, b = 2)", "unsupported: table function SETTINGS"},
      {"SELECT * FROM numbers(10, SETTINGS a = 1) AS n(x)", "unsupported: table column aliases"},
      {"SELECT f(10, SETTINGS a = 1)",
       "parse error: sql parser error: expected ',' or ')' in the argument list, found 'SETTINGS' at line 1, "
       "column 14"},
      {"SELECT 1 UNION BY NAME SELECT f(x).*", "unsupported: BY NAME set operations"},
  });
}

// Syntax of other dialects has to get through the parser so that the translator can refuse it by
// name. The message quotes the smallest refused expression, not the whole select item: a ||
// _latin1 'x''y' reports just the prefixed string, and src:customer[0].name::TEXT reports the path
// without its cast, which shows that the path binds tighter than the :: operator. When two items
// are refusable, as in a[1:b], a[x:y], the first one is reported.
TEST(RefusalTexts, ExpressionsOfOtherDialects) {
  // Two printing styles appear in the expected texts. Some forms are printed token by token with
  // spaces between, so ARRAY[1] comes back as ARRAY [ 1 ]; others, such as CONVERT ... USING,
  // subscripts and dictionaries, come back in compact form. CONVERT keeps the case it was written
  // in, while lambda is printed as LAMBDA and xor or div as XOR or DIV whatever the source used.
  // Columns in syntax errors count from 1: in SELECT {1: 2} the brace is column 8 and the
  // offending key column 9.
  expect_errors({
      {"SELECT x IN UNNEST(ARRAY[1])", "unsupported: expression: x IN UNNEST (ARRAY [ 1 ])"},
      {"SELECT x NOT IN UNNEST(a) AND y", "unsupported: expression: x NOT IN UNNEST (a)"},
      {"SELECT a + 1 MEMBER OF(b)", "unsupported: expression: a + 1 MEMBER OF (b)"},
      {"SELECT MATCH (a, b) AGAINST ('x')", "unsupported: expression: MATCH (a , b) AGAINST ('x')"},
      {"SELECT a FROM t, u WHERE t.a = u.a (+)", "unsupported: expression: u.a (+)"},
      {"SELECT a IS NOT NFC NORMALIZED", "unsupported: expression: a IS NOT NFC NORMALIZED"},
      {"SELECT _utf8'abc'", "unsupported: expression: _utf8 'abc'"},
      {"SELECT STRUCT(1 AS a, 'x' AS b)", "unsupported: expression: STRUCT (1 AS a , 'x' AS b)"},
      {"SELECT a || _latin1 'x''y'", "unsupported: expression: _latin1 'x''y'"},
      {"SELECT a XOR b FROM t", "unsupported: binary op: XOR"},
      {"SELECT a xor NOT b, c FROM t", "unsupported: binary op: XOR"},
      {"SELECT 7 DIV 2", "unsupported: binary op: DIV"},
      {"SELECT (a, b) OVERLAPS (c, d) FROM t", "unsupported: binary op: OVERLAPS"},
      {"SELECT a * b div -c FROM t", "unsupported: binary op: DIV"},
      {"SELECT a xor, b div FROM t ORDER BY xor", ""},
      {"SELECT CONVERT(a USING utf8mb4) FROM t", "unsupported: expression: CONVERT(a USING utf8mb4)"},
      {"SELECT convert('x' USING \"latin1\")", "unsupported: expression: convert('x' USING \"latin1\")"},
      {"SELECT src:customer[0].name::TEXT FROM t", "unsupported: expression: src:customer[0].name"},
      {"SELECT a FROM t WHERE a:\"b c\".d = 1", "unsupported: expression: a:\"b c\".d"},
      {"SELECT a[1:b], a[x:y] FROM t", "unsupported: expression: a[1:b]"},
      {"SELECT {'a': 1, b: {\"c\": x:y}}", "unsupported: expression: {'a': 1, b: {\"c\": x:y}}"},
      {"SELECT MAP {a || 'k': 1 + 2, 'z': NULL}",
       "unsupported: expression: MAP {a || 'k': 1 + 2, 'z': NULL}"},
      {"SELECT MAP {}, {}", "unsupported: expression: MAP {}"},
      {"SELECT {1: 2}",
       "parse error: sql parser error: expected a name or a string as the key, found '1' at line 1, column "
       "9"},
      {"SELECT list_transform(l, lambda x: x + 1) FROM t", "unsupported: expression: LAMBDA x: x + 1"},
      {"SELECT list_reduce(l, LAMBDA acc, \"x\": acc || x:k) AS r FROM t",
       "unsupported: expression: LAMBDA acc, \"x\": acc || x:k"},
      {"SELECT lambda, lambda x, y FROM t", ""},
      {"SELECT f(a USING utf8)",
       "parse error: sql parser error: expected ',' or ')' in the argument list, found 'USING' at line 1, "
       "column 12"},
      {"SELECT * FROM t PIVOT (sum(a) FOR b IN (1, 2)) AS p", "unsupported: non-table FROM source"},
      {"SELECT * FROM t UNPIVOT (a FOR b IN (c, d)) AS p", "unsupported: non-table FROM source"},
      {"SELECT * FROM t MATCH_RECOGNIZE (PATTERN (a) DEFINE a AS true)",
       "unsupported: non-table FROM source"},
      {"SELECT * FROM TABLE(f(1)) AS x", "unsupported: non-table FROM source"},
      {"SELECT * FROM u JOIN XMLTABLE('/a' PASSING x COLUMNS a INT) AS x ON true",
       "unsupported: non-table FROM source"},
  });
  // Long runs of the new forms stay flat: a chain, a path, a dictionary.
  std::string xors = "SELECT a", path = "SELECT a:b", dict = "SELECT {a: 1";
  // One pass grows all three inputs to 100000 extra links, roughly 600000, 500000 and 600000
  // characters. Code that used a stack frame for each link, whether while parsing, translating,
  // printing or destroying the tree, could exhaust the stack here, though it would pass every
  // short row above.
  for (int i = 0; i < 100000; ++i) {
    xors += " XOR a";
    path += ".c[1]";
    dict += ", a: 1";
  }
  // The closing brace has to come after the loop; without it the dictionary is unterminated and
  // the parser would fail before the translator could refuse the literal.
  dict += "}";
  // The XOR message names the operator and none of its operands, so it stays short for any chain
  // length and can be compared whole.
  EXPECT_EQ(testing::error_of(xors), "unsupported: binary op: XOR");
  // Calling rfind with position 0 can match only at the start of the string, so a result of 0
  // means "starts with" and a mismatch gives npos. The path and the dictionary are quoted in their
  // messages, so checking the first few links is enough and leaves the printing of the long tail
  // open.
  EXPECT_EQ(testing::error_of(path).rfind("unsupported: expression: a:b.c[1].c[1]", 0), 0u);
  EXPECT_EQ(testing::error_of(dict).rfind("unsupported: expression: {a: 1, a: 1", 0), 0u);
  // Chained relation operators behave differently from the three chains above: they are cut off by
  // a limit in the parser. A single PIVOT is refused by the translator as a non-table source, but
  // this chain must end in a parser error instead.
  std::string pivots = "SELECT * FROM t";
  for (int i = 0; i < 100000; ++i) pivots += " PIVOT (x)";
  // The compared prefix stops before the column, so the test does not fix where the limit lies. It
  // can be raised or lowered as long as 100000 operators still exceed it.
  EXPECT_EQ(testing::error_of(pivots).rfind(
                "parse error: sql parser error: too many relation operators at line 1", 0),
            0u);
  // A call of a function named match stays a call.
  EXPECT_EQ(testing::select_expr_of("SELECT match(a)"),
            "Function { name: \"MATCH\", args: [Column(\"a\")], distinct: false, filter: None }");
}

// Modifiers written inside the argument list are refused one by one, each with its own name, so
// that a dropped clause cannot silently change a result. NULL treatment depends on which word is
// used: IGNORE NULLS is refused with or without OVER, while lag with RESPECT NULLS must not
// produce that text. When RESPECT NULLS is followed by ON OVERFLOW, the overflow clause is what
// gets reported.
TEST(RefusalTexts, FunctionCalls) {
  // Two argument lists parse as a parametric call and are refused by the translator, ahead of a
  // trailing IGNORE NULLS. A third list is already a syntax error, reported at the start of the
  // second list: in SELECT f(1)(2)(3) the name is column 8 and the second opening parenthesis
  // column 12.
  expect_errors({
      {"SELECT nullif(a)", "parse error: NULLIF requires exactly two arguments"},
      {"SELECT count(DISTINCT *)", "unsupported: COUNT(DISTINCT *)"},
      {"SELECT count(*, x)", "unsupported: wildcard must be the sole argument of COUNT, got COUNT"},
      {"SELECT lag(x IGNORE NULLS) OVER ()", "unsupported: function argument NULL treatment"},
      {"SELECT lag(x RESPECT NULLS) OVER ()", ""},
      {"SELECT f(x IGNORE NULLS)", "unsupported: function argument NULL treatment"},
      {"SELECT array_agg(x LIMIT 2)", "unsupported: function argument LIMIT"},
      {"SELECT group_concat(x SEPARATOR ',')", "unsupported: function argument SEPARATOR"},
      {"SELECT f((SELECT 1))", ""},
      {"SELECT quantiles(0.5)(x)", "unsupported: parametric functions"},
      {"SELECT quantiles(0.5)(x) IGNORE NULLS", "unsupported: parametric functions"},
      {"SELECT f(1)(2)(3)",
       "parse error: sql parser error: a parametric call takes two argument lists at line 1, column 12"},
      {"SELECT json_array(1 NULL ON NULL)", "unsupported: function argument JSON NULL clause"},
      {"SELECT lag(x RESPECT NULLS ON OVERFLOW ERROR) OVER ()", "unsupported: function argument ON OVERFLOW"},
      {"SELECT listagg(x, ',' ON OVERFLOW TRUNCATE)", "unsupported: function argument ON OVERFLOW"},
      {"SELECT any_value(x HAVING MAX y)", "unsupported: function argument HAVING"},
      {"SELECT json_object('a', 1 NULL ON NULL)", "unsupported: function argument JSON NULL clause"},
      {"SELECT json_array(1 RETURNING TEXT)", "unsupported: function argument JSON RETURNING"},
  });
}

// An alias named excluded collides with the row that ON CONFLICT exposes under the same name, so
// excluded.v could mean either and is reported as ambiguous. A wildcard over a join inside an
// UPDATE is refused when one of the joined sources carries the target's table name, here t. A
// data-modifying CTE in an expression subquery gets the general CTE text, unlike the same CTE in a
// FROM subquery.
TEST(RefusalTexts, InsertAndAliases) {
  // The bytes \xe2\x80\x94 are the UTF-8 form of a long dash inside the message; escaping them
  // keeps the comparison independent of the source file's encoding. FORMAT is checked before the
  // kind of target, so the same table function gives two different texts in this table.
  expect_errors({
      {"INSERT INTO TABLE FUNCTION remote('x') VALUES (1)", "unsupported: INSERT into non-table object"},
      {"INSERT INTO t VALUES (1) RETURNING u.*",
       "unsupported: RETURNING u.* \xe2\x80\x94 only old.* and new.* qualified wildcards allowed"},
      {"INSERT INTO t VALUES (1) RETURNING (a).*", "unsupported: expression.* in RETURNING"},
      {"DELETE FROM t RETURNING f(x).* EXCLUDE (a)", "unsupported: wildcard EXCLUDE"},
      {"INSERT INTO TABLE FUNCTION remote('x') FORMAT CSV", "unsupported: INSERT FORMAT"},
      {"INSERT INTO t AS excluded VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
       "column 'excluded.v' is ambiguous"},
      {"UPDATE t AS a SET x = (SELECT * FROM s JOIN t ON true)",
       "unsupported: joined wildcard projection whose source qualifier captures a DML target alias"},
      {"UPDATE t AS a SET x = (WITH d AS (DELETE FROM u RETURNING *) SELECT 1)",
       "unsupported: CTEs in subqueries"},
  });
}

// Generated columns, index expressions and partial index predicates reject what could evaluate
// differently later: random functions and the _tz path operators, whose result follows the session
// time zone. A stored value or index entry would otherwise stop matching a fresh evaluation. In
// the GENERATED row with ((SELECT 1)), the outer parentheses belong to the clause and the inner
// ones form the subquery.
TEST(RefusalTexts, CreateTableIndexTrigger) {
  // Index options are checked in stages: the key = value shape, then a plain key, then a known
  // key, then the value. Thus config > 1 fails on shape although config is known, and a.b = 1
  // fails on its key before the value matters. Keys and operator class names are lower-cased
  // before they are compared and quoted, so Lang is reported as 'lang' and 'Trgm_Ops' as
  // 'trgm_ops'. EXECUTE FUNCTION does not count as a trigger body.
  expect_errors({
      {"CREATE TABLE t (a INTEGER PRIMARY KEY GENERATED ALWAYS AS (1))",
       "unsupported: GENERATED column cannot be PRIMARY KEY"},
      {"CREATE TABLE t (a INTEGER GENERATED ALWAYS AS IDENTITY)",
       "unsupported: identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement"},
      {"CREATE TABLE t (a INTEGER GENERATED ALWAYS AS ((SELECT 1)))",
       "unsupported: subquery in GENERATED expression"},
      {"CREATE TABLE t (a INTEGER GENERATED ALWAYS AS (count(a)))",
       "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CREATE TABLE t (a INTEGER GENERATED ALWAYS AS (random()))",
       "unsupported: volatile function RANDOM() not allowed in GENERATED expression"},
      {"CREATE TABLE t (d JSONB, a BOOLEAN GENERATED ALWAYS AS (d @?_tz '$.a'))",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"CREATE TABLE t (a INTEGER, UNIQUE NULLS NOT DISTINCT (a))", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE INDEX i ON t ()", "parse error: index must have at least one column"},
      {"CREATE INDEX i ON t (a) WHERE count(*) > 1",
       "unsupported: partial index predicate cannot contain aggregates"},
      {"CREATE INDEX i ON t (a) WHERE a > random()",
       "unsupported: partial index predicate cannot contain non-deterministic functions"},
      {"CREATE INDEX i ON t (a) WHERE row_number() OVER () > 1",
       "unsupported: partial index predicate cannot contain window functions"},
      {"CREATE INDEX i ON t (a) WHERE d @@_tz '$.a'",
       "unsupported: partial index predicate cannot contain session-time-zone-dependent JSON path "
       "evaluation"},
      {"CREATE INDEX i ON t (d @?_tz '$.a')",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"CREATE INDEX i ON t USING GIN (d) WITH (ops)",
       "unsupported: GIN WITH option must be `key = value`, got: ops"},
      {"CREATE INDEX i ON t USING GIN (d) WITH (a.b = 1)", "unsupported: GIN WITH option key: a.b"},
      {"CREATE INDEX i ON t USING GIN (d) WITH (opclass = 'x')",
       "unsupported: GIN WITH option: unknown key 'opclass' (only 'ops' supported)"},
      {"CREATE INDEX i ON t USING GIN (d) WITH (ops = 'Trgm_Ops')",
       "unsupported: GIN opclass 'trgm_ops'; supported: jsonb_ops, jsonb_path_ops"},
      {"CREATE INDEX i ON t USING FTS (d) WITH (config > 1)",
       "unsupported: FTS WITH option must be `key = value`, got: config > 1"},
      {"CREATE INDEX i ON t USING FTS (d) WITH (Lang = 'x')",
       "unsupported: FTS WITH option: unknown key 'lang' (only 'config' supported)"},
      {"CREATE INDEX i ON t USING FTS (d) WITH (config = 1)",
       "parse error: FTS config value must be a string literal, got: 1"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (1 = 1)", "unsupported: ANN WITH option key: 1"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (foo = 'x')",
       "unsupported: ANN WITH option: unknown key 'foo' (supported: metric, filters)"},
      {"CREATE TRIGGER tr AFTER ON t BEGIN SELECT 1; END",
       "parse error: CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()",
       "parse error: CREATE TRIGGER body must contain BEGIN ... END or one or more statements"},
  });
}

}  // namespace
}  // namespace viduvurar::sql
