// The connection over a real in-memory database: parameter counting,
// explicit transactions and savepoints (with CREATE TABLE as the change),
// the single writer across connections, poisoning, the statement clock and
// the session time zone, and the legacy-recovery gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sql/connection/connection_fixture.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/connection/transactions.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::connection {
namespace {

using testing::has_table;
using testing::memory_database;
using testing::open;

// "" on success, else the error's message.
std::string connection_run(Connection& c, std::string_view sql, std::vector<sql::Value> params = {}) {
  // Folds both outcomes into one string, so a case table can state success as "" beside the error
  // texts. Rows and counts are dropped; tests that need them look at the connection afterwards.
  auto r = c.execute(sql, params);
  return r.ok() ? std::string() : r.error().message();
}

// Looked for inside the error, so text around it does not matter, whereas kPoisoned below has to
// match the whole message.
constexpr const char* kWriterBusy = "a write transaction is already active";
constexpr const char* kPoisoned =
    "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back";

// The expected count is the highest placeholder number, not how many placeholders occur: $2 alone
// expects 2, and $4 inside a subquery expects 4.
TEST(ConnectionTest, ParameterCountIsCheckedBeforeAnythingRuns) {
  auto db = memory_database();
  auto c = open(db);
  struct Case {
    const char* sql;
    std::size_t given;
    std::string error;
  };
  // Table t does not exist in this database. The UPDATE case therefore also shows the order of the
  // checks: with a wrong count it reports the mismatch, while the DELETE with the right count gets
  // as far as the missing table.
  const std::vector<Case> cases = {
      {"SELECT $2", 1, "parameter count mismatch: expected 2, got 1"},
      {"SELECT $1 + $2", 3, "parameter count mismatch: expected 2, got 3"},
      {"SELECT 1", 1, "parameter count mismatch: expected 0, got 1"},
      {"EXPLAIN SELECT $1", 0, "parameter count mismatch: expected 1, got 0"},
      {"UPDATE t SET a = 1 WHERE b = (SELECT $4)", 1, "parameter count mismatch: expected 4, got 1"},
      // The right count passes the check and reaches the executor.
      {"SELECT $1", 1, ""},
      {"SELECT $1 FROM t", 1, "table 't' not found"},
      {"DELETE FROM t WHERE a = $1", 1, "table 't' not found"},
  };
  for (const Case& k : cases) {
    // Only the number of values matters here, so they are all the same integer.
    std::vector<sql::Value> params(k.given, sql::Value::integer(7));
    EXPECT_EQ(connection_run(*c, k.sql, params), k.error) << k.sql;
    // Neither a refused nor a completed statement may leave its own implicit transaction open.
    EXPECT_FALSE(c->in_transaction()) << k.sql;
  }
}

TEST(ConnectionTest, TransactionControlErrors) {
  auto db = memory_database();
  struct Case {
    std::vector<const char*> prefix;  // each must succeed
    const char* sql;
    std::string error;
    bool in_transaction_after;
  };
  // In a read-only transaction SAVEPOINT answers "no active transaction" although in_transaction()
  // stays true, while RELEASE gets as far as looking the name up. The two mutating cases name a
  // table that was never created, yet the read-only refusal is what comes back, so that check
  // precedes any table lookup. EXPLAIN ANALYZE counts as mutating because it really runs its
  // DELETE.
  const std::vector<Case> cases = {
      {{"BEGIN"}, "BEGIN", "transaction already active", true},
      {{"BEGIN"}, "BEGIN READ ONLY", "transaction already active", true},
      {{}, "COMMIT", "no active transaction", false},
      {{}, "ROLLBACK", "no active transaction", false},
      {{}, "SAVEPOINT s", "no active transaction", false},
      {{}, "RELEASE SAVEPOINT s", "no active transaction", false},
      {{}, "ROLLBACK TO SAVEPOINT s", "no active transaction", false},
      {{}, "SET LOCAL TIME ZONE 'UTC'", "no active transaction", false},
      {{"BEGIN", "SAVEPOINT a"}, "ROLLBACK TO SAVEPOINT b", "savepoint 'b' does not exist", true},
      // Unquoted savepoint names are folded to lower case when parsed.
      {{"BEGIN", "SAVEPOINT A"}, "ROLLBACK TO SAVEPOINT a", "", true},
      {{"BEGIN", "SAVEPOINT a", "RELEASE SAVEPOINT a"}, "RELEASE SAVEPOINT a", "savepoint 'a' does not exist", true},
      {{"BEGIN READ ONLY"}, "SAVEPOINT s", "no active transaction", true},
      {{"BEGIN READ ONLY"}, "RELEASE SAVEPOINT s", "savepoint 's' does not exist", true},
      {{"BEGIN READ ONLY"},
       "CREATE TABLE t (id INTEGER PRIMARY KEY)",
       "unsupported: cannot execute mutating statement inside a read-only transaction",
       true},
      {{"BEGIN READ ONLY"},
       "EXPLAIN ANALYZE DELETE FROM t",
       "unsupported: cannot execute mutating statement inside a read-only transaction",
       true},
      {{"BEGIN READ ONLY"}, "COMMIT", "", false},
      {{"BEGIN", "SAVEPOINT a"}, "COMMIT", "", false},
  };
  for (const Case& k : cases) {
    // Opened inside the loop so that it is destroyed before the next case. Several cases end with
    // BEGIN still open, and a connection that lived on would keep the writer and make the next
    // BEGIN fail.
    auto c = open(db);
    for (const char* p : k.prefix) ASSERT_EQ(connection_run(*c, p), "") << p;
    EXPECT_EQ(connection_run(*c, k.sql), k.error) << k.sql;
    EXPECT_EQ(c->in_transaction(), k.in_transaction_after) << k.sql;
  }
}

TEST(ConnectionTest, SavepointsUndoCatalogChanges) {
  auto db = memory_database();
  struct Case {
    std::vector<const char*> statements;  // each must succeed
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The first case rolls back to the same savepoint twice, which works only if the first rollback
  // keeps it. In the second, releasing b hands its change to the enclosing a, so rolling back to a
  // still removes x. In the third, x precedes the savepoint and z follows the rollback, so only y
  // is lost.
  const std::vector<Case> cases = {
      {{"BEGIN", "SAVEPOINT a", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "ROLLBACK TO SAVEPOINT a",
        "ROLLBACK TO SAVEPOINT a", "COMMIT"},
       {},
       {"x"}},
      {{"BEGIN", "SAVEPOINT a", "SAVEPOINT b", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "RELEASE SAVEPOINT b",
        "ROLLBACK TO SAVEPOINT a", "COMMIT"},
       {},
       {"x"}},
      {{"BEGIN", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "SAVEPOINT a",
        "CREATE TABLE y (id INTEGER PRIMARY KEY)", "ROLLBACK TO SAVEPOINT a",
        "CREATE TABLE z (id INTEGER PRIMARY KEY)", "COMMIT"},
       {"x", "z"},
       {"y"}},
      // A savepoint rolled back to stays usable for the next change.
      {{"BEGIN", "SAVEPOINT a", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "ROLLBACK TO SAVEPOINT a",
        "CREATE TABLE y (id INTEGER PRIMARY KEY)", "ROLLBACK TO SAVEPOINT a", "COMMIT"},
       {},
       {"x", "y"}},
      {{"BEGIN", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "ROLLBACK"}, {}, {"x"}},
      {{"BEGIN", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "COMMIT"}, {"x"}, {}},
  };
  int round = 0;
  for (const Case& k : cases) {
    // A new database for each case, because the cases reuse the names x and y and some of them
    // commit.
    auto target = memory_database();
    auto c = open(target);
    const std::uint64_t generation_before = c->catalog.generation;
    for (const char* s : k.statements) ASSERT_EQ(connection_run(*c, s), "") << "case " << round << ": " << s;
    // The writing connection and a fresh one agree with the file.
    auto fresh = open(target);
    // Both sides are asked because they can disagree: c holds a catalog it changed and restored in
    // memory, while the fresh connection loads what was committed.
    for (const std::string& t : k.present) {
      EXPECT_TRUE(has_table(*c, t)) << "case " << round << ": " << t;
      EXPECT_TRUE(has_table(*fresh, t)) << "case " << round << ": " << t;
    }
    for (const std::string& t : k.absent) {
      EXPECT_FALSE(has_table(*c, t)) << "case " << round << ": " << t;
      EXPECT_FALSE(has_table(*fresh, t)) << "case " << round << ": " << t;
    }
    // The generation must rise even when every change was undone. Cached statements are judged
    // current by this number, so falling back to the old value could make a statement cached while
    // x existed look current after x is gone.
    EXPECT_GT(c->catalog.generation, generation_before) << "case " << round;
    ++round;
  }
}

TEST(ConnectionTest, UncommittedWorkIsGoneAfterTheConnectionEnds) {
  auto db = memory_database();
  {
    // The inner block ends with BEGIN still open, so it is the connection's destruction, not a
    // ROLLBACK, that has to discard the table.
    auto c = open(db);
    ASSERT_EQ(connection_run(*c, "BEGIN"), "");
    ASSERT_EQ(connection_run(*c, "CREATE TABLE x (id INTEGER PRIMARY KEY)"), "");
    EXPECT_TRUE(has_table(*c, "x"));
  }
  auto next = open(db);
  EXPECT_FALSE(has_table(*next, "x"));
  // The writer flag was released with the connection.
  EXPECT_EQ(connection_run(*next, "CREATE TABLE x (id INTEGER PRIMARY KEY)"), "");
  EXPECT_TRUE(has_table(*next, "x"));
}

// The writer's open transaction is the fixed point: the other connection is tried first while it
// is held and again after COMMIT. The three refused statements reach for the write transaction by
// different routes: DDL, DML and an explicit BEGIN.
TEST(ConnectionTest, OneWriterAcrossConnections) {
  auto db = memory_database();
  auto writer = open(db);
  auto other = open(db);
  ASSERT_EQ(connection_run(*writer, "BEGIN"), "");
  ASSERT_EQ(connection_run(*writer, "CREATE TABLE a (id INTEGER PRIMARY KEY)"), "");

  // Every way to the write transaction is refused at once.
  for (const char* sql : {"CREATE TABLE b (id INTEGER PRIMARY KEY)", "INSERT INTO a VALUES (1)", "BEGIN"}) {
    const std::string error = connection_run(*other, sql);
    // The INSERT names a table this connection cannot see yet, but being refused the writer must
    // be the error reported.
    EXPECT_NE(error.find(kWriterBusy), std::string::npos) << sql << ": " << error;
    EXPECT_FALSE(other->in_transaction()) << sql;
  }
  // Reading never waits for the writer.
  EXPECT_EQ(connection_run(*other, "SELECT 1").find(kWriterBusy), std::string::npos);
  ASSERT_EQ(connection_run(*other, "BEGIN READ ONLY"), "");
  // The table exists only in the writer's uncommitted transaction, so a reader must not see it.
  EXPECT_FALSE(has_table(*other, "a"));
  ASSERT_EQ(connection_run(*other, "COMMIT"), "");

  ASSERT_EQ(connection_run(*writer, "COMMIT"), "");
  // Needs both the released writer and a current catalog: afterwards this connection shows its own
  // b and also a, which the other connection committed.
  EXPECT_EQ(connection_run(*other, "CREATE TABLE b (id INTEGER PRIMARY KEY)"), "");
  EXPECT_TRUE(has_table(*other, "a"));
  EXPECT_TRUE(has_table(*other, "b"));
}

TEST(ConnectionTest, FailedStatementOutsideATransactionChangesNothing) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_EQ(connection_run(*c, "CREATE TABLE a (id INTEGER PRIMARY KEY)"), "");
  // Taken before the two failures, so the comparison catches a half-made table b as well as damage
  // to a.
  const auto tables_before = c->table_names();
  EXPECT_EQ(connection_run(*c, "CREATE TABLE a (id INTEGER PRIMARY KEY)"), "table 'a' already exists");
  EXPECT_EQ(connection_run(*c, "CREATE TABLE b (id INTEGER)"), "primary key required");
  EXPECT_EQ(c->table_names(), tables_before);
  EXPECT_FALSE(c->in_transaction());
  // The writer flag was released: another connection writes.
  auto other = open(db);
  EXPECT_EQ(connection_run(*other, "CREATE TABLE c (id INTEGER PRIMARY KEY)"), "");
}

// A failed mutation leaves the transaction's contents in doubt, so statements are refused until a
// rollback reaches a point known to be good. The test covers both ways out: going back to a
// savepoint, and ending the transaction.
TEST(ConnectionTest, PoisonedTransactionRunsOnlyTransactionControl) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_EQ(connection_run(*c, "BEGIN"), "");
  ASSERT_EQ(connection_run(*c, "SAVEPOINT s"), "");
  ASSERT_EQ(connection_run(*c, "CREATE TABLE a (id INTEGER PRIMARY KEY)"), "");  // captures s while healthy
  // Injects the failure directly instead of provoking a storage error. Table a was created after
  // s, so it belongs to the work that the rollback below must undo.
  c->txn_slot.write()->poison_with(storage::StorageError::transaction_failed());

  // SELECT and SET TIME ZONE are refused too, although neither changes a table.
  for (const char* sql : {"CREATE TABLE b (id INTEGER PRIMARY KEY)", "SELECT 1", "SET TIME ZONE 'UTC'"})
    EXPECT_EQ(connection_run(*c, sql), kPoisoned) << sql;
  EXPECT_EQ(connection_run(*c, "SAVEPOINT t"), "");
  EXPECT_EQ(connection_run(*c, "RELEASE SAVEPOINT t"), "");
  // Lifts the poison: the CREATE TABLE and COMMIT after it would otherwise fail. Only work done
  // after s is lost, which is why a is missing at the end and c is present.
  EXPECT_EQ(connection_run(*c, "ROLLBACK TO SAVEPOINT s"), "");
  EXPECT_EQ(connection_run(*c, "CREATE TABLE c (id INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(connection_run(*c, "COMMIT"), "");
  EXPECT_FALSE(has_table(*c, "a"));
  EXPECT_TRUE(has_table(*c, "c"));

  // A poisoned transaction never commits; the connection is usable after.
  ASSERT_EQ(connection_run(*c, "BEGIN"), "");
  ASSERT_EQ(connection_run(*c, "CREATE TABLE d (id INTEGER PRIMARY KEY)"), "");
  c->txn_slot.write()->poison_with(storage::StorageError::transaction_failed());
  // The failing COMMIT still ends the transaction. If it stayed open, the connection would go on
  // holding the writer.
  EXPECT_NE(connection_run(*c, "COMMIT"), "");
  EXPECT_FALSE(c->in_transaction());
  EXPECT_FALSE(has_table(*c, "d"));
  // A fresh connection shows that d never reached the database, not merely that c's own catalog
  // dropped it.
  EXPECT_FALSE(has_table(*open(db), "d"));
}

TEST(ConnectionTest, StatementClockIsBeginsInstantInsideATransaction) {
  auto db = memory_database();
  auto c = open(db);
  const auto first = statement_inputs_of(*c);
  EXPECT_EQ(first.clock, first.now);  // outside a transaction: the statement's start

  ASSERT_EQ(connection_run(*c, "BEGIN"), "");
  const auto a = statement_inputs_of(*c);
  // Separates the two readings so that a frozen clock can be told from a running one. Both times
  // are in microseconds, so 10 ms must show up as at least 10'000 in now, while clock stays at
  // BEGIN's instant.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto b = statement_inputs_of(*c);
  EXPECT_EQ(a.clock, b.clock);
  EXPECT_EQ(a.clock, *c->txn_clock);
  EXPECT_GE(b.now - a.now, 10'000);
  ASSERT_EQ(connection_run(*c, "COMMIT"), "");
  EXPECT_FALSE(c->txn_clock.has_value());
  const auto after = statement_inputs_of(*c);
  EXPECT_EQ(after.clock, after.now);
  // Strictly greater, because the sleep lies between BEGIN's instant and this statement's start.
  EXPECT_GT(after.clock, a.clock);
}

// The session zone's offset now, in seconds east of UTC.
std::int32_t zone_offset(Connection& c) {
  // The clock is in microseconds and the zone lookup takes whole seconds, hence the division.
  const auto in = statement_inputs_of(c);
  return in.zone.utc_offset_at(in.clock / 1'000'000, 0);
}

TEST(ConnectionTest, SessionTimeZoneFollowsTransactionRules) {
  auto db = memory_database();
  struct Case {
    std::vector<const char*> statements;
    std::string name;
    std::int32_t offset;
  };
  // Offsets are in seconds: Tokyo is 9 * 3600 = 32400 and +05:30 is 5 * 3600 + 30 * 60 = 19800. No
  // expected offset comes from a zone with daylight saving, so the results do not depend on the
  // date of the run. A plain SET inside a transaction survives only COMMIT, SET LOCAL ends with
  // the transaction either way, and a savepoint rollback restores the zone in force when the
  // savepoint was set.
  const std::vector<Case> cases = {
      {{}, "UTC", 0},
      {{"SET TIME ZONE 'Asia/Tokyo'"}, "Asia/Tokyo", 32400},
      {{"SET TIME ZONE 'Europe/Paris'", "SET TIME ZONE DEFAULT"}, "UTC", 0},
      {{"SET TIME ZONE '  UTC  '"}, "UTC", 0},
      {{"SET TIME ZONE '+05:30'"}, "+05:30", 19800},
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "ROLLBACK"}, "UTC", 0},
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "COMMIT"}, "Asia/Tokyo", 32400},
      {{"BEGIN", "SET LOCAL TIME ZONE 'Asia/Tokyo'", "COMMIT"}, "UTC", 0},
      {{"SET TIME ZONE 'Asia/Tokyo'", "BEGIN", "SET LOCAL TIME ZONE 'UTC'", "ROLLBACK"}, "Asia/Tokyo", 32400},
      {{"BEGIN", "SAVEPOINT s", "SET TIME ZONE 'Asia/Tokyo'", "ROLLBACK TO SAVEPOINT s", "COMMIT"}, "UTC", 0},
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "SAVEPOINT s", "SET TIME ZONE 'UTC'", "ROLLBACK TO SAVEPOINT s",
        "COMMIT"},
       "Asia/Tokyo",
       32400},
  };
  for (const Case& k : cases) {
    // A new connection for each case starts again from UTC, since the zone belongs to the session
    // and not to the database.
    auto c = open(db);
    std::string label;
    for (const char* s : k.statements) {
      label += std::string(s) + "; ";
      ASSERT_EQ(connection_run(*c, s), "") << label;
    }
    // The name and the offset are checked separately, because a rollback that restored only one of
    // them would leave the session reporting one zone and computing in another.
    EXPECT_EQ(c->session.time_zone_name, k.name) << label;
    EXPECT_EQ(zone_offset(*c), k.offset) << label;
  }
  auto c = open(db);
  // A failed SET must leave the previous zone in force.
  EXPECT_NE(connection_run(*c, "SET TIME ZONE 'Mars/Olympus'"), "");
  EXPECT_EQ(c->session.time_zone_name, "UTC");
}

TEST(ConnectionTest, OffsetZoneNames) {
  // Seconds appear only when they are not zero: 3661 is 1 h 1 min 1 s, while 19800 stops at the
  // minutes. The sign applies to the whole magnitude, so -10815 splits as 10800 + 15 and gives
  // -03:00:15. Zero takes a plus sign.
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {-12600, "-03:30"}, {19800, "+05:30"}, {3661, "+01:01:01"}, {0, "+00:00"}, {-10815, "-03:00:15"}};
  for (const auto& [seconds, name] : cases) EXPECT_EQ(offset_zone_name(seconds), name) << seconds;
}

// While the catalog carries a note about a volatile stored expression, only statements that can
// remove such an expression get through, along with transaction endings and setting the zone
// already in force.
TEST(ConnectionTest, LegacyRecoveryGateAdmitsOnlyRepairs) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_EQ(connection_run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY)"), "");
  const std::string refusal =
      "unsupported: legacy catalog recovery required: generated column t.x calls NOW(); only DROP INDEX, DROP "
      "TABLE, or ALTER TABLE DROP COLUMN is allowed until every volatile persisted expression is removed";
  struct Case {
    const char* sql;
    std::string error;
  };
  // Order matters: DROP TABLE t comes last because the ALTER TABLE case before it needs the table
  // to get as far as the missing column. EXPLAIN DROP TABLE is refused although the DROP itself is
  // admitted, since explaining repairs nothing.
  const std::vector<Case> cases = {
      {"SELECT 1", refusal},
      {"INSERT INTO t VALUES (1)", refusal},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY)", refusal},
      {"BEGIN", refusal},
      {"EXPLAIN DROP TABLE t", refusal},
      {"ALTER TABLE t ADD COLUMN y INTEGER", refusal},
      {"SET TIME ZONE 'Asia/Tokyo'", refusal},
      // These pass the gate and meet what comes next.
      {"SET TIME ZONE 'UTC'", ""},
      {"COMMIT", "no active transaction"},
      {"ROLLBACK", "no active transaction"},
      {"DROP INDEX i", "index 'i' not found"},
      {"ALTER TABLE t DROP COLUMN y", "column 'y' not found"},
      {"DROP TABLE t", ""},
  };
  for (const Case& k : cases) {
    // The note stands for a stored definition; a refused statement's
    // catalog restore recomputes notes from the definitions, so it is set
    // again for every case.
    c->catalog.volatile_expression_note = "generated column t.x calls NOW()";
    EXPECT_EQ(connection_run(*c, k.sql), k.error) << k.sql;
  }
}

TEST(ConnectionTest, ConnectionIdentityAndOpeningState) {
  auto db = memory_database();
  auto a = open(db);
  auto b = open(db);
  // The low 32 bits alone must tell two connections of one database apart.
  EXPECT_NE(a->connection_id & 0xFFFF'FFFFu, b->connection_id & 0xFFFF'FFFFu);
  // Each argument is cut to its low 32 bits: 0x1'2345'6789 becomes 0x2345'6789 in the upper half,
  // and 0x1'0000'0007 becomes 7 in the lower half.
  EXPECT_EQ(make_connection_id(0x1'2345'6789, 0x1'0000'0007), (std::uint64_t{0x2345'6789} << 32) | 7);
  EXPECT_FALSE(a->in_transaction());
  EXPECT_EQ(a->session.time_zone_name, "UTC");
  EXPECT_TRUE(a->temp_tables.empty());

  ASSERT_EQ(connection_run(*a, "CREATE TABLE Users (id INTEGER PRIMARY KEY)"), "");
  // Connection b was opened before the table existed and has run nothing since, so the refresh is
  // what brings the table in. The lookup as "USERS" also shows that table names are matched
  // without regard to case.
  ASSERT_TRUE(b->refresh_catalog_if_idle().ok());
  ASSERT_TRUE(b->table_schema("USERS").has_value());
  EXPECT_FALSE(b->table_schema("nobody").has_value());
  // Inside a transaction the refresh changes nothing.
  ASSERT_EQ(connection_run(*b, "BEGIN READ ONLY"), "");
  ASSERT_EQ(connection_run(*a, "CREATE TABLE later (id INTEGER PRIMARY KEY)"), "");
  // Succeeds without doing anything: b must keep the catalog that matches its open read
  // transaction. The same call picks up the new table once COMMIT has made b idle.
  ASSERT_TRUE(b->refresh_catalog_if_idle().ok());
  EXPECT_FALSE(b->table_schema("later").has_value());
  ASSERT_EQ(connection_run(*b, "COMMIT"), "");
  ASSERT_TRUE(b->refresh_catalog_if_idle().ok());
  EXPECT_TRUE(b->table_schema("later").has_value());
}

TEST(ConnectionTest, MisuseIsRefusedBeforeAnythingRuns) {
  auto db = memory_database();
  auto c = open(db);
  {
    // Stands in for a call already running on this connection. Misuse is thrown rather than
    // returned as an SQL error, and the block's end gives the connection back.
    ExclusiveUse held(*c);
    EXPECT_THROW(connection_run(*c, "BEGIN"), ConnectionMisuse);
    EXPECT_THROW(c->table_names(), ConnectionMisuse);
  }
  EXPECT_FALSE(c->in_transaction());
  // Would answer "transaction already active" if the refused BEGIN had taken effect.
  EXPECT_EQ(connection_run(*c, "BEGIN"), "");
}

}  // namespace
}  // namespace viduvurar::connection

namespace viduvurar::connection {
namespace {

// A stored expression as a legacy catalog may hold it (CREATE TABLE refuses it today).
sql::Expr select_item(std::string_view sql_text) {
  auto s = sql::parse_single_statement(sql_text, false);
  EXPECT_TRUE(s.ok()) << sql_text;
  // Returns a copy, because the parsed statement that owns the expression is destroyed with s.
  return **s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>()->columns.at(0).expr;
}

TEST(ConnectionTest, ZoneGuardRefusesWhileAStoredDefinitionDependsOnTheZone) {
  auto db = testing::memory_database();
  struct Case {
    const char* path_expr;
    bool blocks;
  };
  // Only the time_tz() path makes a stored value depend on the session zone, and it must be found
  // both as a function argument and behind the @? operator. The last case is an operator
  // expression without any JSON path, which must not block.
  const std::vector<Case> cases = {
      {"SELECT JSON_QUERY(doc, '$.a.time_tz()') FROM g", true},
      {"SELECT doc @? '$.a.time_tz()' FROM g", true},
      {"SELECT JSON_QUERY(doc, '$.a.datetime()') FROM g", false},
      {"SELECT JSON_QUERY(doc, '$.a') FROM g", false},
      {"SELECT TO_TSVECTOR(d) @@ TO_TSQUERY('x') FROM g", false},
  };
  for (const Case& k : cases) {
    auto c = testing::open(db);
    // The database is shared by the cases, hence IF NOT EXISTS. Column d is created with a
    // harmless expression that is replaced afterwards.
    ASSERT_EQ(connection_run(*c, "CREATE TABLE IF NOT EXISTS g (id INTEGER PRIMARY KEY, doc JSONB, "
                      "d TEXT GENERATED ALWAYS AS (CAST(doc AS TEXT)) STORED)"),
              "");
    // Index 2 is d, after id and doc. The replacement touches only this connection's catalog in
    // memory, so the next case's connection starts from the stored definition.
    c->catalog.tables.at("g").columns.at(2).generated_expr = select_item(k.path_expr);
    const std::string error = connection_run(*c, "SET TIME ZONE 'Asia/Tokyo'");
    if (k.blocks) {
      EXPECT_EQ(error,
                "unsupported: cannot change the session time zone while generated column \"g.d\" uses "
                "session-dependent JSON path evaluation; rewrite or drop/recreate that definition first")
          << k.path_expr;
      EXPECT_EQ(c->session.time_zone_name, "UTC");
      EXPECT_EQ(connection_run(*c, "SET TIME ZONE 'UTC'"), "") << k.path_expr;  // the zone in force
    } else {
      EXPECT_EQ(error, "") << k.path_expr;
      EXPECT_EQ(c->session.time_zone_name, "Asia/Tokyo") << k.path_expr;
    }
  }
}

}  // namespace
}  // namespace viduvurar::connection
