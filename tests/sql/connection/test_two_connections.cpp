// Two connections over one file database, used in turn on one thread: a
// read snapshot stays as it was while the other connection commits; a write
// transaction's rows stay invisible to the other until COMMIT, and the other
// is refused at once while it is open; a schema change made by one is seen
// by the other's next statement, cached statements and compiled plans
// included (a plan built before a new index, trigger or column must not
// write past them); a snapshot held across the other's DROP TABLE keeps
// reading the dropped rows, also after their pages were freed and written
// again, and the table is gone once the snapshot ends. A writer thread whose
// transactions roll back to savepoints (after failed statements too) never
// shows a reader thread anything but whole commits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sql/connection/connection_fixture.hpp"
#include "storage/db/open.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::connection {
namespace {

using testing::open;
using testing_support::TempDir;

constexpr const char* kStorageWriterBusy = "storage error: a write transaction is already active";

std::shared_ptr<storage::Database> file_database(const TempDir& dir) {
  storage::DatabaseBuilder b{dir / "two.db"};
  b.passphrase(std::string_view("pw"));
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  auto db = storage::create_database(std::move(b));
  if (!db.ok()) ADD_FAILURE() << db.error().message();
  return std::move(db).value();
}

// "" on success, else the error's message.
std::string two_connections_run(Connection& c, std::string_view sql, std::vector<sql::Value> params = {}) {
  auto r = c.execute(sql, params);
  return r.ok() ? std::string() : r.error().message();
}

// The rows of a query as text, one line a row ("1|a|NULL"); a failure as "error: ...".
std::string rows(Connection& c, std::string_view sql, std::vector<sql::Value> params = {}) {
  auto r = c.execute(sql, params);
  if (!r.ok()) return "error: " + r.error().message();
  if (r->rows() == nullptr) return "no rows";
  std::string out;
  for (const auto& row : r->rows()->rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += '|';
      const sql::Value& v = row[i];
      out += v.is_null()                           ? std::string("NULL")
             : v.tag() == sql::ValueTag::Integer ? std::to_string(v.as_int())
                                                  : std::string(v.as_text());
    }
    out += '\n';
  }
  return out;
}

std::string columns(Connection& c, std::string_view sql) {
  auto r = c.execute(sql, {});
  if (!r.ok() || r->rows() == nullptr) return "error";
  std::string out;
  for (const auto& name : r->rows()->columns) out += name + ",";
  return out;
}

struct TwoConnections : ::testing::Test {
  TempDir dir;
  std::shared_ptr<storage::Database> db = file_database(dir);
  std::unique_ptr<Connection> a = open(db);
  std::unique_ptr<Connection> b = open(db);

  void SetUp() override {
    ASSERT_EQ(two_connections_run(*a, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)"), "");
    ASSERT_EQ(two_connections_run(*a, "INSERT INTO t VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')"), "");
  }
};

TEST_F(TwoConnections, ReadSnapshotStaysWhileTheOtherCommits) {
  ASSERT_EQ(rows(*b, "SELECT n FROM t WHERE id = $1", {sql::Value::integer(2)}), "20\n");  // cached and planned
  ASSERT_EQ(two_connections_run(*b, "BEGIN READ ONLY"), "");
  const std::string before = rows(*b, "SELECT * FROM t ORDER BY id");

  ASSERT_EQ(two_connections_run(*a, "UPDATE t SET n = n + 1"), "");
  ASSERT_EQ(two_connections_run(*a, "DELETE FROM t WHERE id = 1"), "");
  ASSERT_EQ(two_connections_run(*a, "INSERT INTO t VALUES (4, 40, 'four')"), "");
  ASSERT_EQ(two_connections_run(*a, "CREATE INDEX t_n ON t (n)"), "");
  ASSERT_EQ(two_connections_run(*a, "ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 7"), "");

  EXPECT_EQ(rows(*b, "SELECT * FROM t ORDER BY id"), before);
  EXPECT_EQ(columns(*b, "SELECT * FROM t"), "id,n,s,");
  EXPECT_EQ(rows(*b, "SELECT n FROM t WHERE id = $1", {sql::Value::integer(2)}), "20\n");
  EXPECT_EQ(rows(*b, "SELECT id FROM t WHERE n = 21"), "");
  EXPECT_EQ(rows(*b, "SELECT count(*) FROM t"), "3\n");
  ASSERT_EQ(two_connections_run(*b, "COMMIT"), "");

  EXPECT_EQ(rows(*b, "SELECT * FROM t ORDER BY id"), "2|21|two|7\n3|31|three|7\n4|40|four|7\n");
  EXPECT_EQ(rows(*b, "SELECT n FROM t WHERE id = $1", {sql::Value::integer(2)}), "21\n");
  EXPECT_EQ(rows(*b, "SELECT id FROM t WHERE n = 21"), "2\n");
}

TEST_F(TwoConnections, WritesStayInvisibleUntilCommitAndTheOtherWriterIsRefusedAtOnce) {
  ASSERT_EQ(two_connections_run(*a, "BEGIN"), "");
  ASSERT_EQ(two_connections_run(*a, "INSERT INTO t VALUES (4, 40, 'four')"), "");
  ASSERT_EQ(two_connections_run(*a, "UPDATE t SET s = 'changed' WHERE id = 1"), "");
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE u (id INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(rows(*a, "SELECT count(*) FROM t"), "4\n");

  EXPECT_EQ(rows(*b, "SELECT * FROM t ORDER BY id"), "1|10|one\n2|20|two\n3|30|three\n");
  EXPECT_EQ(rows(*b, "SELECT * FROM u"), "error: table 'u' not found");
  for (const char* sql : {"INSERT INTO t VALUES (5, 50, 'five')", "UPDATE t SET n = 0", "DELETE FROM t",
                          "CREATE TABLE v (id INTEGER PRIMARY KEY)", "BEGIN", "TRUNCATE t"}) {
    EXPECT_EQ(two_connections_run(*b, sql), kStorageWriterBusy) << sql;
    EXPECT_FALSE(b->in_transaction()) << sql;
  }
  // The refused writes left nothing behind for a's transaction to commit.
  ASSERT_EQ(two_connections_run(*a, "COMMIT"), "");
  EXPECT_EQ(rows(*b, "SELECT * FROM t ORDER BY id"), "1|10|changed\n2|20|two\n3|30|three\n4|40|four\n");
  EXPECT_EQ(rows(*b, "SELECT * FROM u"), "");
  EXPECT_EQ(two_connections_run(*b, "INSERT INTO t VALUES (5, 50, 'five')"), "");
  EXPECT_EQ(rows(*a, "SELECT count(*) FROM t"), "5\n");

  // A rolled-back transaction leaves the other nothing to see.
  ASSERT_EQ(two_connections_run(*a, "BEGIN"), "");
  ASSERT_EQ(two_connections_run(*a, "DELETE FROM t"), "");
  ASSERT_EQ(two_connections_run(*a, "DROP TABLE u"), "");
  ASSERT_EQ(two_connections_run(*a, "ROLLBACK"), "");
  EXPECT_EQ(rows(*b, "SELECT count(*) FROM t"), "5\n");
  EXPECT_EQ(rows(*b, "SELECT * FROM u"), "");
}

// Statements that b runs again and again: the cache keeps them parsed and
// compiled between a's schema changes.
struct Cached {
  const char* sql;
  std::vector<sql::Value> params;
};

void warm(Connection& c, const std::vector<Cached>& statements) {
  for (int round = 0; round < 2; ++round)
    for (const auto& s : statements) (void)two_connections_run(c, s.sql, s.params);
}

TEST_F(TwoConnections, CachedPlansFollowTheOthersSchemaChanges) {
  using V = sql::Value;
  const std::vector<Cached> cached = {
      {"INSERT INTO t (id, n, s) VALUES ($1, $2, $3)", {V::integer(100), V::integer(1), V::text("x")}},
      {"UPDATE t SET n = $1 WHERE id = $2", {V::integer(5), V::integer(100)}},
      {"DELETE FROM t WHERE id = $1", {V::integer(100)}},
      {"SELECT * FROM t WHERE id = $1", {V::integer(1)}},
  };
  warm(*b, cached);
  ASSERT_EQ(rows(*b, "SELECT count(*) FROM t"), "3\n");

  // A new column: b's next SELECT shows it, b's INSERT fills its default.
  ASSERT_EQ(two_connections_run(*a, "ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 7"), "");
  EXPECT_EQ(rows(*b, "SELECT * FROM t WHERE id = $1", {V::integer(1)}), "1|10|one|7\n");
  EXPECT_EQ(two_connections_run(*b, cached[0].sql, {V::integer(4), V::integer(40), V::text("four")}), "");
  EXPECT_EQ(rows(*a, "SELECT * FROM t WHERE id = 4"), "4|40|four|7\n");

  // A unique index made by a: b's compiled INSERT and UPDATE must maintain and honour it.
  ASSERT_EQ(two_connections_run(*a, "CREATE UNIQUE INDEX t_n ON t (n)"), "");
  EXPECT_NE(two_connections_run(*b, cached[0].sql, {V::integer(5), V::integer(40), V::text("dup")}), "");
  EXPECT_EQ(two_connections_run(*b, cached[0].sql, {V::integer(5), V::integer(50), V::text("five")}), "");
  EXPECT_NE(two_connections_run(*b, cached[1].sql, {V::integer(50), V::integer(1)}), "");
  EXPECT_EQ(two_connections_run(*b, cached[1].sql, {V::integer(11), V::integer(1)}), "");
  EXPECT_EQ(rows(*a, "SELECT id FROM t WHERE n = 50"), "5\n");
  EXPECT_EQ(rows(*a, "SELECT id FROM t WHERE n = 11"), "1\n");
  EXPECT_EQ(rows(*a, "SELECT id FROM t WHERE n = 10"), "");
  EXPECT_EQ(two_connections_run(*b, cached[2].sql, {V::integer(5)}), "");
  EXPECT_EQ(rows(*a, "SELECT id FROM t WHERE n = 50"), "");

  // A trigger made by a fires for b's compiled writes.
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT)"), "");
  ASSERT_EQ(two_connections_run(*a, "CREATE TRIGGER t_ins AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.id, 'i')"), "");
  ASSERT_EQ(two_connections_run(*a, "CREATE TRIGGER t_del AFTER DELETE ON t FOR EACH ROW INSERT INTO log VALUES (-OLD.id, 'd')"), "");
  EXPECT_EQ(two_connections_run(*b, cached[0].sql, {V::integer(6), V::integer(60), V::text("six")}), "");
  EXPECT_EQ(two_connections_run(*b, cached[2].sql, {V::integer(6)}), "");
  EXPECT_EQ(rows(*a, "SELECT * FROM log ORDER BY id"), "-6|d\n6|i\n");

  // A renamed column: b's INSERT naming the old name is refused, not written elsewhere.
  ASSERT_EQ(two_connections_run(*a, "ALTER TABLE t RENAME COLUMN n TO m"), "");
  EXPECT_EQ(two_connections_run(*b, cached[0].sql, {V::integer(7), V::integer(70), V::text("seven")}), "column 'n' not found");
  EXPECT_EQ(columns(*b, "SELECT * FROM t"), "id,m,s,z,");
  EXPECT_EQ(rows(*a, "SELECT count(*) FROM t WHERE id = 7"), "0\n");

  // The table dropped and made again with other columns: b's plans are built anew.
  ASSERT_EQ(two_connections_run(*a, "DROP TABLE t"), "");
  EXPECT_EQ(rows(*b, cached[3].sql, cached[3].params), "error: table 't' not found");
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER NOT NULL)"), "");
  EXPECT_EQ(two_connections_run(*b, cached[0].sql, {V::integer(8), V::integer(80), V::text("eight")}), "");
  EXPECT_EQ(two_connections_run(*b, cached[0].sql, {V::integer(9), sql::Value::null(), V::text("nine")}),
            "NOT NULL constraint failed: n");
  EXPECT_EQ(rows(*a, "SELECT * FROM t"), "8|eight|80\n");
  EXPECT_EQ(rows(*b, cached[3].sql, {V::integer(8)}), "8|eight|80\n");
  EXPECT_EQ(rows(*a, "SELECT * FROM log ORDER BY id"), "-6|d\n6|i\n");  // the triggers went with the old table
}

// The other connection empties the table, or drops it and makes it again
// with the same definition, and writes elsewhere over the freed pages: b's
// cached statements read and write the table as it is now.
TEST_F(TwoConnections, CachedPlansAfterTheOthersTruncateAndSameDefinitionAgain) {
  using V = sql::Value;
  const std::vector<Cached> cached = {
      {"SELECT * FROM t WHERE id = $1", {V::integer(2)}},
      {"SELECT count(*), sum(n) FROM t", {}},
      {"INSERT INTO t (id, n, s) VALUES ($1, $2, $3)", {V::integer(100), V::integer(1), V::text("x")}},
      {"DELETE FROM t WHERE id = $1", {V::integer(100)}},
      {"UPDATE t SET n = $1 WHERE id = $2", {V::integer(5), V::integer(3)}},
  };
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE filler (id INTEGER PRIMARY KEY, v TEXT)"), "");
  const std::string fill = "INSERT INTO filler WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 300) "
                           "SELECT i + $1, $2 || i FROM r";
  for (int round = 0; round < 3; ++round) {
    warm(*b, cached);
    ASSERT_EQ(rows(*b, cached[0].sql, cached[0].params), round == 0 ? "2|20|two\n" : "2|2|b\n");
    if (round == 0) {
      ASSERT_EQ(two_connections_run(*a, "TRUNCATE t"), "");
    } else {
      ASSERT_EQ(two_connections_run(*a, "DROP TABLE t"), "");
      ASSERT_EQ(two_connections_run(*a, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)"), "");
    }
    ASSERT_EQ(two_connections_run(*a, fill, {V::integer(round * 1000), V::text(std::string(700, 'f'))}), "");
    EXPECT_EQ(rows(*b, cached[0].sql, cached[0].params), "") << round;
    EXPECT_EQ(rows(*b, cached[1].sql), "0|NULL\n") << round;
    EXPECT_EQ(two_connections_run(*b, cached[2].sql, {V::integer(2), V::integer(2), V::text("b")}), "") << round;
    EXPECT_EQ(two_connections_run(*b, cached[4].sql, {V::integer(7), V::integer(2)}), "") << round;
    EXPECT_EQ(rows(*a, "SELECT * FROM t"), "2|7|b\n") << round;
    EXPECT_EQ(two_connections_run(*b, cached[4].sql, {V::integer(2), V::integer(2)}), "") << round;
    EXPECT_EQ(rows(*a, "SELECT count(*) FROM filler"), std::to_string(300 * (round + 1)) + "\n");
  }
}

TEST_F(TwoConnections, SnapshotHeldAcrossTheOthersDropTable) {
  // Rows over many pages, some with values past one page.
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT)"), "");
  const std::string long_text(9000, 'L');
  ASSERT_EQ(two_connections_run(*a, "INSERT INTO big WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 3000) "
                    "SELECT i, CASE WHEN i % 100 = 0 THEN $1 || i ELSE 'v' || i END FROM r",
                {sql::Value::text(long_text)}),
            "");
  const std::string sums = "SELECT count(*), sum(length(v)), min(v), max(id) FROM big";
  const std::string expected = rows(*a, sums);
  ASSERT_EQ(expected.rfind("3000|", 0), 0u) << expected;

  ASSERT_EQ(two_connections_run(*b, "BEGIN READ ONLY"), "");
  ASSERT_EQ(rows(*b, sums), expected);

  ASSERT_EQ(two_connections_run(*a, "DROP TABLE big"), "");
  // New rows written over whatever pages the commits free.
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE other (id INTEGER PRIMARY KEY, v TEXT)"), "");
  for (int round = 0; round < 4; ++round)
    ASSERT_EQ(two_connections_run(*a,
                  "INSERT INTO other WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 800) "
                  "SELECT i + " + std::to_string(round * 1000) + ", $1 || i FROM r",
                  {sql::Value::text(std::string(500, 'o'))}),
              "");
  ASSERT_EQ(two_connections_run(*a, "DELETE FROM other WHERE id % 2 = 0"), "");

  EXPECT_EQ(rows(*b, sums), expected);
  EXPECT_EQ(rows(*b, "SELECT v FROM big WHERE id = 2900"), long_text + "2900\n");
  EXPECT_EQ(rows(*b, "SELECT * FROM other"), "error: table 'other' not found");
  ASSERT_EQ(two_connections_run(*b, "COMMIT"), "");

  EXPECT_EQ(rows(*b, sums), "error: table 'big' not found");
  EXPECT_EQ(rows(*b, "SELECT count(*) FROM other"), "1600\n");
}

TEST_F(TwoConnections, SavepointRollbacksNeverReachReadersOnAnotherThread) {
  ASSERT_EQ(two_connections_run(*a, "CREATE TABLE acct (id INTEGER PRIMARY KEY, bal INTEGER NOT NULL CHECK (bal >= 0), tag TEXT UNIQUE)"), "");
  ASSERT_EQ(two_connections_run(*a, "INSERT INTO acct WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 400) "
                    "SELECT i, 100, NULL FROM r"),
            "");
  const std::string total = "SELECT sum(bal), count(*) FROM acct";
  std::atomic<bool> done{false};
  std::vector<std::string> seen;  // what the reader met that is not a whole commit

  std::thread reader([&] {
    auto r = open(db);
    for (int round = 0; !done.load() && seen.size() < 5; ++round) {
      const bool snapshot = round % 2 == 0;
      if (snapshot && two_connections_run(*r, "BEGIN READ ONLY") != "") continue;
      const std::string first = rows(*r, total);
      const std::string again = snapshot ? rows(*r, "SELECT sum(bal) FROM acct WHERE id > 0") : "";
      if (snapshot) (void)two_connections_run(*r, "COMMIT");
      if (first.rfind("40000|", 0) != 0) seen.push_back(first);
      if (snapshot && again != "40000\n") seen.push_back("in the snapshot: " + again);
    }
  });

  // Each transaction moves money in steps; a step rolled back to its
  // savepoint, or failing on the UNIQUE tag after its first change (which
  // makes the transaction refuse statements) and then rolled back, leaves
  // the transfer whole; extra accounts with nothing in them come and go.
  using V = sql::Value;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t from = i % 400 + 1, to = (i * 7) % 400 + 1, amount = i % 13 + 1;
    ASSERT_EQ(two_connections_run(*a, "BEGIN"), "");
    ASSERT_EQ(two_connections_run(*a, "SAVEPOINT s"), "");
    ASSERT_EQ(two_connections_run(*a, "UPDATE acct SET bal = bal - $1 WHERE id = $2", {V::integer(amount), V::integer(from)}), "");
    if (i % 3 == 0) {
      ASSERT_EQ(two_connections_run(*a, "ROLLBACK TO SAVEPOINT s"), "");
    } else {  // the transfer's second half
      ASSERT_EQ(two_connections_run(*a, "UPDATE acct SET bal = bal + $1 WHERE id = $2", {V::integer(amount), V::integer(to)}), "");
    }
    ASSERT_EQ(two_connections_run(*a, "SAVEPOINT t"), "");
    ASSERT_EQ(two_connections_run(*a, "INSERT INTO acct VALUES ($1, 0, NULL)", {V::integer(1000 + i)}), "");
    EXPECT_NE(two_connections_run(*a, "UPDATE acct SET bal = bal + 1, tag = 'same'"), "");
    EXPECT_NE(two_connections_run(*a, "SELECT 1"), "");
    ASSERT_EQ(two_connections_run(*a, "ROLLBACK TO SAVEPOINT t"), "");
    if (i % 5 == 0) {
      ASSERT_EQ(two_connections_run(*a, "DELETE FROM acct WHERE id >= 1000 AND bal = 0"), "");
    }
    ASSERT_EQ(two_connections_run(*a, i % 4 == 0 ? "ROLLBACK" : "COMMIT"), "") << i;
  }
  done = true;
  reader.join();
  EXPECT_EQ(seen, std::vector<std::string>{});
  const std::string end = rows(*a, total);
  EXPECT_EQ(end.substr(0, 6), "40000|") << end;
}

}  // namespace
}  // namespace viduvurar::connection
