// Uncancelled batches: checks before the writer flag, all or nothing, the
// cancellation token ignored, the connection's state restored.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/cancel_token.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/connection/recovery_batch.hpp"

namespace viduvurar::connection {
namespace {

using testing::memory_database;
using testing::open;

std::string batch_error(Connection& c, std::vector<BatchStatement> batch) {
  // Runs the whole batch in one call and reduces it to the first error's text, or "" when it
  // succeeds.
  auto r = execute_recovery_statement(c, batch);
  return r.ok() ? "" : r.error().message();
}

// Fills the parameters with copies of integer 1, since these tests care about how many there are
// and not about their values.
BatchStatement stmt(std::string sql, std::size_t params = 0) {
  return BatchStatement{std::move(sql), std::vector<sql::Value>(params, sql::Value::integer(1))};
}

TEST(RecoveryBatchTest, RefusalsComeBeforeTheWriterFlag) {
  auto db = memory_database();
  auto c = open(db);
  auto writer = open(db);
  ASSERT_TRUE(writer->execute("BEGIN", {}).ok());  // nothing below may need the writer
  struct Case {
    std::vector<BatchStatement> batch;
    std::string error;
  };
  // An empty batch succeeds without needing the writer. Table t does not exist, yet the batches
  // that start with a valid DELETE report the fault of their second item, so the whole batch is
  // checked before its first statement runs. As elsewhere, the highest placeholder sets the count:
  // $3 expects 3.
  const std::vector<Case> cases = {
      {{}, ""},
      {{stmt("DELETE FROM t"), stmt("SELECT 1")},
       "unsupported: uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE"},
      {{stmt("UPDATE t SET a = $1 WHERE b = $3", 2)}, "parameter count mismatch: expected 3, got 2"},
      {{stmt("DELETE FROM t"), stmt("DELETE FROM")}, "parse error: unexpected end of input"},
      // A repeated text is counted against each item's own parameters.
      {{stmt("DELETE FROM t WHERE a = $1", 1), stmt("DELETE FROM t WHERE a = $1", 2)},
       "parameter count mismatch: expected 1, got 2"},
  };
  for (const Case& k : cases) {
    const std::string error = batch_error(*c, k.batch);
    // Only the presence of a parse error is checked, so the parser's wording may change freely.
    if (k.error.rfind("parse error", 0) == 0) {
      EXPECT_NE(error, "") << "a text that does not parse";
    } else {
      EXPECT_EQ(error, k.error);
    }
  }
  // With the writer held elsewhere the batch itself fails at once.
  EXPECT_NE(batch_error(*c, {stmt("DELETE FROM t")}).find("a write transaction is already active"),
            std::string::npos);
  ASSERT_TRUE(writer->execute("ROLLBACK", {}).ok());

  // A batch needs a transaction of its own, so it refuses to join an explicit one and leaves that
  // one open.
  ASSERT_TRUE(c->execute("BEGIN", {}).ok());
  EXPECT_EQ(batch_error(*c, {stmt("DELETE FROM t")}), "transaction already active");
  EXPECT_TRUE(c->in_transaction());
}

TEST(RecoveryBatchTest, IgnoresTheTokenAndRestoresTheConnection) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("SET TIME ZONE 'Asia/Tokyo'", {}).ok());
  auto token = std::make_shared<CancelToken>();
  // Cancelled before the batch starts, so a batch that consulted the token would fail with a
  // cancellation error instead of the missing table.
  token->cancel();
  db->set_cancel_token(token);
  // The statement reaches its executor instead of being cancelled; the
  // failure leaves no transaction and releases the writer.
  EXPECT_EQ(batch_error(*c, {stmt("DELETE FROM t")}), "table 't' not found");
  // The token is set on the database, not on the connection, so it is removed before the ordinary
  // statement at the end.
  db->set_cancel_token(nullptr);
  EXPECT_FALSE(c->in_transaction());
  EXPECT_FALSE(c->txn_clock.has_value());
  EXPECT_EQ(c->session.time_zone_name, "Asia/Tokyo");
  auto other = open(db);
  // Succeeds only if the failed batch gave up the writer.
  EXPECT_TRUE(other->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).ok());
}

TEST(RecoveryBatchTest, RepeatedTextsRunWithTheirOwnParameters) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).ok());
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')", {}).ok());
  const std::string del = "DELETE FROM t WHERE id = $1";
  // The same DELETE text occurs three times with the ids 3, 1 and 9, so reusing the first item's
  // parameters would leave row 1 in place.
  const std::vector<BatchStatement> batch = {{del, {sql::Value::integer(3)}},
                                             {"UPDATE t SET v = 'x' WHERE id = 2", {}},
                                             {del, {sql::Value::integer(1)}},
                                             {del, {sql::Value::integer(9)}}};
  auto r = execute_recovery_statement(*c, batch);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  // One count per item, in batch order. No row has id 9, and a DELETE that matches nothing is a
  // success with count 0, not a failure of the batch.
  const std::uint64_t counts[] = {1, 1, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_NE((*r)[i].affected(), nullptr);
    EXPECT_EQ((*r)[i].affected()->count, counts[i]) << i;
  }
  auto rows = c->execute("SELECT id, v FROM t ORDER BY id", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_NE(rows->rows(), nullptr);
  // Of the four rows, 3 and 1 are deleted, which leaves 2 with its new text and 4.
  ASSERT_EQ(rows->rows()->rows.size(), 2u);
  EXPECT_EQ(rows->rows()->rows[0][0].as_int(), 2);
  EXPECT_EQ(rows->rows()->rows[0][1].as_text(), "x");
  EXPECT_EQ(rows->rows()->rows[1][0].as_int(), 4);
}

}  // namespace
}  // namespace viduvurar::connection
