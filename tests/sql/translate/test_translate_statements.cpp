/*
 * Checks translation of everything besides plain queries: transactions, EXPLAIN, time zone
 * settings, DROP, TRUNCATE and ALTER, then views, tables, indexes and triggers. Short statements
 * are compared by their printed tree, larger ones field by field, and refusals by exact message.
 * Views and triggers also store SQL text regenerated from the tree, and the tests parse that text
 * again to show that it gives the same statement. The last test calls the offset conversion behind
 * numeric time zones directly.
 */
#include <gtest/gtest.h>

#include "sql/translate/translate_statement.hpp"
#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::debug_of;
using testing::error_of;
using testing::expect_errors;
using testing::statement_of;

// Numeric zones are hours turned into seconds: 5.5 gives 5.5 * 3600 = 19800, and 1e1 is ten hours,
// 36000. An interval works the same way, so '-08:00' gives -28800. Unquoted LOCAL and DEFAULT are
// keywords with their own zone kinds, while the quoted 'local' is an ordinary zone name.
TEST(TranslateStatement, SmallStatementsRender) {
  // Some clauses are accepted but leave nothing in the tree: CASCADE on DROP TABLE and DROP
  // TRIGGER, RESTART IDENTITY, and the isolation level, which leaves the access mode at Default.
  // DROP MATERIALIZED VIEW does record cascade. When BEGIN lists two access modes, the last one
  // wins.
  struct Case {
    std::string_view sql, debug;
  } cases[] = {
      {"COMMIT", "Commit"},
      {"ROLLBACK", "Rollback"},
      {"SET TIME ZONE -5", "SetTimezone { zone: OffsetSeconds(-18000), local: false }"},
      {"SET TIME ZONE 5.5", "SetTimezone { zone: OffsetSeconds(19800), local: false }"},
      {"EXPLAIN ANALYZE COMMIT", "Explain { inner: Commit, analyze: true }"},
      {"EXPLAIN EXPLAIN COMMIT",
       "Explain { inner: Explain { inner: Commit, analyze: false }, analyze: false }"},
      {"SAVEPOINT SP_One", "Savepoint(\"sp_one\")"},
      {"ROLLBACK TO SAVEPOINT SP1", "RollbackTo(\"sp1\")"},
      {"RELEASE Sp1", "ReleaseSavepoint(\"sp1\")"},
      {"BEGIN READ ONLY, READ WRITE", "Begin { access_mode: ReadWrite }"},
      {"BEGIN READ ONLY", "Begin { access_mode: ReadOnly }"},
      {"START TRANSACTION ISOLATION LEVEL SERIALIZABLE", "Begin { access_mode: Default }"},
      {"DROP TABLE IF EXISTS a CASCADE", "DropTable(DropTableStmt { name: \"a\", if_exists: true })"},
      {"DROP MATERIALIZED VIEW m CASCADE",
       "DropMaterializedView(DropMatviewStmt { name: \"m\", if_exists: false, cascade: true })"},
      {"DROP INDEX s.i", "DropIndex(DropIndexStmt { index_name: \"s.i\", if_exists: false })"},
      {"DROP TABLE \"a\"\"b\"", "DropTable(DropTableStmt { name: \"a\\\"b\", if_exists: false })"},
      {"DROP TRIGGER IF EXISTS tr ON t CASCADE",
       "DropTrigger(DropTriggerStmt { name: \"tr\", table: Some(\"t\"), if_exists: true })"},
      {"TRUNCATE t RESTART IDENTITY", "Truncate(TruncateStmt { tables: [\"t\"] })"},
      {"SET TimeZone TO 'UTC'", "SetTimezone { zone: Named(\"UTC\"), local: false }"},
      {"SET LOCAL timezone = 'UTC'", "SetTimezone { zone: Named(\"UTC\"), local: true }"},
      {"SET TIME ZONE LOCAL", "SetTimezone { zone: Local, local: false }"},
      {"SET TIME ZONE DEFAULT", "SetTimezone { zone: Default, local: false }"},
      {"SET TIME ZONE 'local'", "SetTimezone { zone: Named(\"local\"), local: false }"},
      {"SET TIME ZONE \"Europe/Berlin\"", "SetTimezone { zone: Named(\"Europe/Berlin\"), local: false }"},
      {"SET TIME ZONE 0.0001", "SetTimezone { zone: OffsetSeconds(0), local: false }"},
      {"SET TIME ZONE 1e1", "SetTimezone { zone: OffsetSeconds(36000), local: false }"},
      {"SET TIME ZONE +3", "SetTimezone { zone: OffsetSeconds(10800), local: false }"},
      {"SET TIME ZONE INTERVAL '-08:00' HOUR TO MINUTE",
       "SetTimezone { zone: OffsetSeconds(-28800), local: false }"},
      {"ALTER TABLE t DISABLE TRIGGER ALL",
       "AlterTable(AlterTableStmt { table: \"t\", op: DisableAllTriggers })"},
      {"alter table t disable trigger all",
       "AlterTable(AlterTableStmt { table: \"t\", op: DisableAllTriggers })"},
      {"ALTER TABLE t ENABLE TRIGGER Audit_Log",
       "AlterTable(AlterTableStmt { table: \"t\", op: EnableTrigger { name: \"audit_log\" } })"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS C",
       "AlterTable(AlterTableStmt { table: \"t\", op: DropColumn { name: \"C\", if_exists: true } })"},
      {"ALTER TABLE t RENAME COLUMN a TO B",
       "AlterTable(AlterTableStmt { table: \"t\", op: RenameColumn { old_name: \"a\", new_name: \"B\" } })"},
  };
  // Savepoint and trigger names are folded to lower case, but column names in ALTER TABLE keep the
  // case they were written in, as C and B show. A doubled quote inside a quoted name stands for
  // one quote, which the printed form then escapes with a backslash.
  for (const auto& c : cases) EXPECT_EQ(debug_of(c.sql), c.debug) << c.sql;
}

// As with queries, inputs holding two problems pin the order of the checks: TRUNCATE names IF
// EXISTS before PARTITION, and PARTITION before ON CLUSTER.
TEST(TranslateStatement, RefusalsNameTheConstruct) {
  // The prefix tells the kinds of failure apart: "unsupported" for SQL that parses but is not
  // handled, "parse error" for malformed use, and "invalid timezone" for a bad zone value. A value
  // of 16 is read as an offset and then fails the range limit, while 1e30 is already refused as a
  // number. The setting time_zone, with an underscore, is not taken for timezone and falls through
  // to the general statement refusal.
  expect_errors({
      {"DROP TABLE a, b", "unsupported: multi-table DROP"},
      {"DROP VIEW a, b", "unsupported: multi-view DROP"},
      {"DROP INDEX a, b", "unsupported: multi-index DROP"},
      {"DROP SCHEMA s", "unsupported: statement type: DROP SCHEMA s"},
      {"VACUUM", "unsupported: statement type: VACUUM"},
      {"SET search_path = x", "unsupported: statement type: SET search_path = x"},
      {"SET time_zone = 'UTC'", "unsupported: statement type: SET time_zone = 'UTC'"},
      {"SET timezone = 'UTC', 'CET'", "parse error: SET TIMEZONE expects exactly one value"},
      {"TRUNCATE t CASCADE", "unsupported: TRUNCATE CASCADE"},
      {"TRUNCATE TABLE IF EXISTS t PARTITION (p1)", "unsupported: TRUNCATE IF EXISTS"},
      {"TRUNCATE t PARTITION (p1) ON CLUSTER c", "unsupported: TRUNCATE PARTITION"},
      {"TRUNCATE t ON CLUSTER c", "unsupported: TRUNCATE ON CLUSTER"},
      {"TRUNCATE", "parse error: TRUNCATE requires at least one table"},
      {"COMMIT AND CHAIN", "unsupported: COMMIT AND CHAIN"},
      {"ROLLBACK AND CHAIN", "unsupported: ROLLBACK AND CHAIN"},
      {"EXPLAIN VERBOSE SELECT 1", "unsupported: EXPLAIN VERBOSE"},
      {"EXPLAIN QUERY PLAN SELECT 1", "unsupported: EXPLAIN QUERY PLAN"},
      {"EXPLAIN FORMAT JSON SELECT 1", "unsupported: EXPLAIN FORMAT JSON"},
      {"EXPLAIN (BUFFERS) SELECT 1", "unsupported: EXPLAIN option BUFFERS"},
      {"EXPLAIN (ANALYZE, ANALYZE) SELECT 1",
       "parse error: EXPLAIN option ANALYZE was specified more than once"},
      {"EXPLAIN (ANALYZE 'on') SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 'on'"},
      {"EXPLAIN (ANALYZE 2) SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 2"},
      {"SET TIME ZONE 16",
       "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE 1e30", "invalid timezone: 1e30: numeric offset is out of range"},
      {"SET TIME ZONE INTERVAL '1 day'",
       "invalid timezone: time zone intervals cannot contain months or days"},
      {"SET TIME ZONE -x", "parse error: SET TIME ZONE expects a numeric offset after -, got: x"},
      {"SET TIME ZONE now()",
       "parse error: SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: now()"},
      {"ALTER TABLE t ADD COLUMN c INT, ADD COLUMN d INT",
       "unsupported: ALTER TABLE with multiple operations"},
      {"ALTER TABLE t DROP COLUMN a, DROP COLUMN b", "unsupported: ALTER TABLE with multiple operations"},
      {"ALTER TABLE t DROP COLUMN a, b", "unsupported: DROP COLUMN with multiple columns"},
      {"ALTER TABLE t ADD CONSTRAINT c CHECK (a > 0)",
       "unsupported: ALTER TABLE operation: ADD CONSTRAINT c CHECK (a > 0)"},
      {"ALTER TABLE t ADD COLUMN c INT UNIQUE", "unsupported: UNIQUE in ALTER TABLE ADD COLUMN"},
  });
  // A bare ANALYZE means true, and so do the word true and the number 1. The quoted 'on' and the
  // number 2 are refused in the list above.
  for (std::string_view s :
       {"EXPLAIN (ANALYZE) SELECT 1", "EXPLAIN (ANALYZE true) SELECT 1", "EXPLAIN (ANALYZE 1) SELECT 1"})
    EXPECT_TRUE(statement_of(s).as<stmt::Explain>()->analyze) << s;
  // Being named is not enough to switch ANALYZE on: an explicit false or off gives the same result
  // as leaving the option out.
  for (std::string_view s : {"EXPLAIN (ANALYZE false) SELECT 1", "EXPLAIN (ANALYZE off) SELECT 1"})
    EXPECT_FALSE(statement_of(s).as<stmt::Explain>()->analyze) << s;
}

TEST(TranslateStatement, Views) {
  // The stored view text is rendered from the parsed query, so keywords come out in upper case
  // whatever the user typed. The column aliases are folded to lower case.
  Statement s = statement_of("CREATE VIEW v (A, B) AS select a, b from t");
  const auto* v = s.as<CreateViewStmt>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->sql, "SELECT a, b FROM t");
  EXPECT_EQ(v->column_aliases, (std::vector<std::string>{"a", "b"}));
  // A view body goes through the same query rules, so VALUES gives the message it gives at top
  // level.
  EXPECT_EQ(error_of("CREATE VIEW v AS VALUES (1)"), "unsupported: unsupported set expression");
  // The stored text parses again to the same query.
  auto again = parse_single_statement(v->sql, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(debug_string(*again), debug_string(statement_of("SELECT a, b FROM t")));
}

TEST(TranslateStatement, CreateTable) {
  // COMMENT and ON UPDATE column options are accepted and have no effect.
  EXPECT_EQ(debug_of("CREATE TABLE t (a INT COMMENT 'x' NOT NULL, b TIMESTAMP ON UPDATE now())"),
            debug_of("CREATE TABLE t (a INT NOT NULL, b TIMESTAMP)"));
  // One statement covers the column-level forms: a primary key, a unique constraint, and
  // collations that are implied or written out.
  Statement s = statement_of(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, Email TEXT UNIQUE, d INTERVAL, n INTEGER COLLATE NOCASE)");
  const auto* ct = s.as<CreateTableStmt>();
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->primary_key, std::vector<std::string>{"id"});
  // PRIMARY KEY written on the column itself makes that column not nullable and sets its flag,
  // besides adding it to the table's key list.
  EXPECT_FALSE(ct->columns[0].nullable);
  EXPECT_TRUE(ct->columns[0].is_primary_key);
  // The column keeps its written case while the unique index refers to it in lower case, so the
  // two must be matched without regard to case.
  EXPECT_EQ(ct->columns[1].name, "Email");
  ASSERT_EQ(ct->unique_indices.size(), 1u);
  EXPECT_EQ(ct->unique_indices[0].columns, std::vector<std::string>{"email"});
  // An INTERVAL column gets its own collation without asking for one, and any COLLATE clause on it
  // is refused, even BINARY, as the errors below show.
  EXPECT_EQ(ct->columns[2].collation, Collation::IntervalLength);
  EXPECT_EQ(ct->columns[3].collation, Collation::NoCase);

  // A table-level PRIMARY KEY differs from the column form: the name is kept as written, ID and
  // not id, and the column spec stays nullable. Code that needs to know whether a column is in the
  // key cannot rely on nullable alone.
  s = statement_of("CREATE TABLE t (id INTEGER, PRIMARY KEY (ID))");
  EXPECT_EQ(s.as<CreateTableStmt>()->primary_key, std::vector<std::string>{"ID"});
  EXPECT_TRUE(s.as<CreateTableStmt>()->columns[0].nullable);

  // The table-level key is written first but ends up second: foreign keys declared on columns come
  // before those declared as table constraints, so b is at index 0 and a at index 1.
  s = statement_of(
      "CREATE TABLE c (a INTEGER, FOREIGN KEY (A) REFERENCES P(ID) ON DELETE CASCADE, b INTEGER REFERENCES "
      "p)");
  const auto& fks = s.as<CreateTableStmt>()->foreign_keys;
  ASSERT_EQ(fks.size(), 2u);
  // REFERENCES p without a column list leaves referred_columns empty; no column is filled in at
  // this stage.
  EXPECT_EQ(debug_string(s).find(
                "ForeignKeyDef { name: None, columns: [\"b\"], foreign_table: \"p\", referred_columns: []") !=
                std::string::npos,
            true);
  // Foreign key names are folded on both sides, so A, P and ID become a, p and id, unlike the
  // names in a table-level PRIMARY KEY.
  EXPECT_EQ(fks[1].columns, std::vector<std::string>{"a"});
  EXPECT_EQ(fks[1].foreign_table, "p");
  EXPECT_EQ(fks[1].referred_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(fks[1].on_delete, ForeignKeyAction::Cascade);

  // Two CHECKs on one column are both kept.
  s = statement_of("CREATE TABLE t (b INTEGER CONSTRAINT pos CHECK (b > 0) CHECK (b < 10))");
  // This reference points into s, so it must not be used after s is assigned again below.
  const ColumnSpec& b = s.as<CreateTableStmt>()->columns[0];
  // Each condition is wrapped in its own parentheses before being joined with AND, so an OR inside
  // one check could not regroup with the other. The only name given, pos, then stands for the
  // combined check.
  EXPECT_EQ(*b.check_sql, "(b > 0) AND (b < 10)");
  EXPECT_EQ(*b.check_name, "pos");

  // A generated column with neither keyword is Virtual; only an explicit STORED makes it Stored.
  // The text is kept without the outer parentheses, as a + 1.
  s = statement_of(
      "CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1), c INTEGER GENERATED ALWAYS AS (a) "
      "STORED)");
  EXPECT_EQ(*s.as<CreateTableStmt>()->columns[1].generated_kind, GeneratedKind::Virtual);
  EXPECT_EQ(*s.as<CreateTableStmt>()->columns[1].generated_sql, "a + 1");
  EXPECT_EQ(*s.as<CreateTableStmt>()->columns[2].generated_kind, GeneratedKind::Stored);

  // The expression rules depend on where an expression stands, and the message names the place.
  // DEFAULT refuses subqueries, aggregates and window functions, GENERATED refuses aggregates and
  // volatile functions, and CHECK refuses subqueries. An aggregate is refused even over a
  // constant, as in max(1).
  expect_errors({
      {"CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY)",
       "unsupported: identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement"},
      {"CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (count(a)))",
       "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CREATE TABLE t (a INTEGER, b REAL GENERATED ALWAYS AS (random()))",
       "unsupported: volatile function RANDOM() not allowed in GENERATED expression"},
      {"CREATE TABLE t (a INTEGER DEFAULT 1 GENERATED ALWAYS AS (2))",
       "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"CREATE TABLE t (d INTERVAL COLLATE BINARY)",
       "unsupported: collations are not supported by type INTERVAL"},
      {"CREATE TABLE t (a INTEGER, CHECK (a IN (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      {"CREATE TABLE t (a INTEGER UNIQUE NULLS NOT DISTINCT)", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE TABLE t (a TEXT, UNIQUE (lower(a)))", "unsupported: UNIQUE on an expression: lower(a)"},
      {"CREATE TABLE t (a TEXT, PRIMARY KEY (lower(a)))",
       "unsupported: PRIMARY KEY on an expression: lower(a)"},
      {"CREATE TABLE t (a INTEGER DEFAULT (SELECT 1))", "unsupported: subquery in DEFAULT expression"},
      {"CREATE TABLE t (a INTEGER DEFAULT max(1))",
       "unsupported: aggregate functions are not allowed in DEFAULT expression"},
      {"CREATE TABLE t (a INTEGER DEFAULT row_number() OVER ())",
       "unsupported: window functions are not allowed in DEFAULT expression"},
      {"CREATE TABLE t (a NUMERIC)", "unsupported: data type: NUMERIC"},
  });
}

TEST(TranslateStatement, CreateIndex) {
  // The key lists run in parallel, one entry per index key: columns holds the text, key_exprs the
  // expression if there is one, and collations the collation if one was given.
  Statement s = statement_of("CREATE INDEX i ON t (a COLLATE NOCASE, lower(b))");
  const auto* ci = s.as<CreateIndexStmt>();
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->columns, (std::vector<std::string>{"a", "lower(b)"}));
  ASSERT_EQ(ci->key_exprs.size(), 2u);
  // A plain column has no key expression. Its COLLATE clause moves to the collations list and does
  // not appear in the column text.
  EXPECT_FALSE(ci->key_exprs[0]);
  EXPECT_EQ(ci->key_exprs[1]->second, "lower(b)");
  EXPECT_EQ(ci->collations[0], Collation::NoCase);
  EXPECT_FALSE(ci->collations[1]);
  // Extra parentheses around a bare column do not turn it into an expression key.
  EXPECT_EQ(statement_of("CREATE INDEX i ON t ((a))").as<CreateIndexStmt>()->columns,
            std::vector<std::string>{"a"});

  // The metric 'IP' is an accepted name for Inner. The filter list is split at commas, trimmed and
  // folded, and blank pieces are dropped: ' Tenant , ,kind' leaves tenant and kind.
  s = statement_of("CREATE INDEX i ON t USING ANN (v) WITH (metric = 'IP', filters = ' Tenant , ,kind')");
  // The metric is read without first checking the index kind; the printed form two checks below
  // confirms that it is an Ann index.
  EXPECT_EQ(s.as<CreateIndexStmt>()->kind.inv.metric, AnnMetric::Inner);
  EXPECT_EQ(s.as<CreateIndexStmt>()->ann_filter_cols, (std::vector<std::string>{"tenant", "kind"}));
  EXPECT_NE(debug_string(s).find("kind: Inverted(Ann { metric: Inner })"), std::string::npos);
  // The method name is matched in any case. With no config option FTS uses config_id 1, while
  // 'simple' selects 0, so 0 does not mean unset.
  EXPECT_NE(debug_of("CREATE INDEX i ON t USING Fts (body)").find("kind: Inverted(Fts { config_id: 1 })"),
            std::string::npos);
  EXPECT_NE(
      debug_of("CREATE INDEX i ON t USING FTS (body) WITH (config = 'simple')").find("Fts { config_id: 0 }"),
      std::string::npos);
  // The ops value is accepted in any case, and either quoted or as a bare word; a number is
  // refused below.
  EXPECT_NE(
      debug_of("CREATE INDEX i ON t USING GIN (doc) WITH (ops = 'JSONB_PATH_OPS')").find("Gin(JsonbPathOps)"),
      std::string::npos);
  EXPECT_NE(
      debug_of("CREATE INDEX i ON t USING GIN (doc) WITH (ops = jsonb_path_ops)").find("Gin(JsonbPathOps)"),
      std::string::npos);
  // WITH options on a BTREE index are accepted without being checked, unlike those of GIN and ANN,
  // where an unknown key is an error.
  EXPECT_NE(debug_of("CREATE INDEX i ON t (a) WITH (whatever)").find("kind: BTree"), std::string::npos);
  // ANY over an array literal is allowed in a partial index predicate; ANY over a SELECT counts as
  // a subquery and is refused below.
  EXPECT_EQ(error_of("CREATE INDEX i ON t (a) WHERE a = ANY (ARRAY[1, 2])"), "");

  // A predicate may not use a qualifier at all, not even the indexed table's own name, as t.a
  // shows. For ANN the value's type is checked before the key, so foo = 1 complains about the
  // literal and only foo = 'x' reports the unknown key.
  expect_errors({
      {"CREATE INDEX ON t (a)", "parse error: index name required"},
      {"CREATE UNIQUE INDEX i ON t (a) NULLS NOT DISTINCT", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE INDEX i ON t ((lower(b)) COLLATE NOCASE)",
       "unsupported: expression index keys require BINARY collation"},
      {"CREATE INDEX i ON t (random())",
       "unsupported: volatile function RANDOM() not allowed in index expression"},
      {"CREATE INDEX i ON t ((SELECT 1))", "unsupported: subquery in index expression"},
      {"CREATE INDEX i ON t (max(a))",
       "unsupported: aggregate functions are not allowed in index expression"},
      {"CREATE INDEX i ON t (a) WHERE t.a > 0",
       "unsupported: partial index predicate cannot contain cross-table references"},
      {"CREATE INDEX i ON t (a) WHERE a > $1",
       "unsupported: partial index predicate cannot contain bound parameters"},
      {"CREATE INDEX i ON t (a) WHERE a = ANY (SELECT b FROM u)",
       "unsupported: partial index predicate cannot contain subqueries"},
      {"CREATE INDEX i ON t (a) WHERE a > now()",
       "unsupported: partial index predicate cannot contain non-deterministic functions"},
      {"CREATE INDEX i ON t USING hash (a)",
       "unsupported: index method hash; supported: BTREE, GIN, FTS, ANN"},
      {"CREATE INDEX i ON t USING FTSX (a)",
       "unsupported: index method FTSX; supported: BTREE, GIN, FTS, ANN"},
      {"CREATE INDEX i ON t USING GIN (doc) WITH (ops = 1)",
       "parse error: GIN ops value must be a string literal, got: 1"},
      {"CREATE INDEX i ON t USING GIN (doc) WITH (opclass = 'x')",
       "unsupported: GIN WITH option: unknown key 'opclass' (only 'ops' supported)"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (foo = 1)",
       "parse error: ANN 'foo' value must be a string literal, got: 1"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (foo = 'x')",
       "unsupported: ANN WITH option: unknown key 'foo' (supported: metric, filters)"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (metric = 'dot')",
       "unsupported: ANN metric 'dot'; supported: l2, inner, cosine"},
      {"CREATE INDEX i ON t USING FTS (v) WITH (config = 'german')",
       "unsupported: unknown text search configuration: german"},
  });
}

TEST(TranslateStatement, Triggers) {
  // With no FOR EACH clause the trigger still fires per row. The columns after UPDATE OF are
  // folded to lower case.
  Statement s = statement_of(
      "CREATE TRIGGER tr AFTER UPDATE OF A, b ON t BEGIN UPDATE t2 SET x = 1; DELETE FROM t3; END");
  const auto* tr = s.as<CreateTriggerStmt>();
  ASSERT_NE(tr, nullptr);
  ASSERT_EQ(tr->events.size(), 1u);
  EXPECT_EQ(tr->events[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tr->granularity, TriggerGranularity::ForEachRow);
  EXPECT_EQ(tr->body.size(), 2u);
  // The body is rendered again statement by statement and joined with a bare semicolon, with no
  // space after it and none at the end.
  EXPECT_EQ(tr->body_sql, "UPDATE t2 SET x = 1;DELETE FROM t3");
  // The stored body parses again into the same statements.
  auto again = parse_script(tr->body_sql, true);
  // Lenient parsing is used because a stored body may name old or new, which do not resolve
  // outside a trigger. Only the first of the two statements is compared.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(debug_string((*again)[0]), debug_string(tr->body[0]));

  s = statement_of(
      "CREATE TRIGGER tr AFTER INSERT OR DELETE ON t FOR EACH ROW WHEN new.a > 1 BEGIN INSERT INTO log "
      "VALUES (new.a); END");
  // The old pointer referred to the previous statement, so it has to be fetched again after s is
  // reassigned.
  tr = s.as<CreateTriggerStmt>();
  EXPECT_EQ(*tr->when_sql, "new.a > 1");
  EXPECT_EQ(tr->events.size(), 2u);
  // INSTEAD OF fires per row by default, and asking for FOR EACH STATEMENT is an error and not
  // overridden silently.
  EXPECT_EQ(statement_of("CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN SELECT 1; END")
                .as<CreateTriggerStmt>()
                ->granularity,
            TriggerGranularity::ForEachRow);

  // The EXECUTE FUNCTION form is reported as a missing body, since only statements written inside
  // the trigger are supported. Leaving out the timing or the event each has its own message.
  expect_errors({
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER tr BEFORE TRUNCATE ON t BEGIN SELECT 1; END",
       "unsupported: TRUNCATE triggers are not supported"},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()",
       "parse error: CREATE TRIGGER body must contain BEGIN ... END or one or more statements"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT 1; END",
       "parse error: CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF"},
      {"CREATE TRIGGER tr AFTER ON t BEGIN SELECT 1; END",
       "parse error: CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)"},
  });
}

// Fractions of a second are cut off, not rounded: 15.9997 hours is 57598.92 seconds and gives
// 57598, and 0.0001 hours is 0.36 seconds and gives 0. An exponent applies to the hours first, so
// -0.5e1 is -5 hours, or -18000.
TEST(TranslateStatement, OffsetHoursAreExactDecimal) {
  struct Case {
    std::string_view text;
    std::int32_t seconds;
  } cases[] = {{"5.5", 19800},     {"-5", -18000},     {"0.0001", 0}, {"1e1", 36000},
               {"15.9997", 57598}, {"-0.5e1", -18000}, {".25", 900},  {"000", 0}};
  for (const auto& c : cases) {
    auto r = offset_hours_to_seconds(c.text);
    // A failure has to stop the test here, because the next line reads the value of the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->seconds, c.seconds) << c.text;
  }
  // Malformed numbers are a lone point, an exponent without digits, a second point and plain
  // letters, besides no text at all. The message repeats the input as given.
  for (std::string_view bad : {"", ".", "1e", "1.2.3", "x"}) {
    auto r = offset_hours_to_seconds(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("invalid timezone: {}: invalid numeric offset", bad));
  }
}

}  // namespace
}  // namespace viduvurar::sql
