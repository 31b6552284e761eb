// The streaming trivial scan of a compiled SELECT plan over a real database:
// its rows against the direct trivial scan's, the snapshot handed back
// untouched for other statements, the visited-entry count added once when
// the stream goes (read to its end or abandoned), cancellation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection/connection.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/catalog/catalog_fixture.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/exec/compiled_select/streaming_scan.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

// The row count checks need a multiple of both 10 and 500. The fixture's DELETE then removes
// exactly 3000 / 10 = 300 rows, and the last id, 3000, survives it while also being one of the
// rows with a long text.
constexpr int kRows = 3000;  // many leaves

// Statements are compiled against the connection's catalog, while snapshots are taken straight
// from db_, so a test can hand the scan a snapshot of its own and inspect the transaction
// manager's counters around it.
class StreamingScan : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = catalog::testing::memory_database();
    conn_ = connection::testing::open(db_);
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, r REAL)");
    run("CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER)");
    run("CREATE VIEW tv AS SELECT id, a FROM t");
    run("BEGIN");
    for (int i = 1; i <= kRows; ++i) {
      // Every 500th row holds a value longer than a page (an overflow chain).
      const std::string b = i % 500 == 0 ? std::string(20000, 'x') : "row-" + std::to_string(i);
      // The NULLs in a fall on multiples of seven: row 7 stores NULL, row 8 stores 24. Dividing by
      // 4.0 gives fractions a double holds exactly, so row 5 is 1.25 without rounding.
      run("INSERT INTO t VALUES ($1, $2, $3, $4)",
          {Value::integer(i), i % 7 == 0 ? Value::null() : Value::integer(i * 3), Value::text(b), Value::real(i / 4.0)});
    }
    run("COMMIT");
    // Removes ids 3, 13, 23 up to 2993, which leaves 2700 rows with gaps in the middle of leaves.
    // The first id, 1, and the last, 3000, stay.
    run("DELETE FROM t WHERE id % 10 = 3");
  }

  // A failing statement is recorded as a test failure but does not stop the test, so later
  // failures may only be consequences of the first one reported.
  void run(const std::string& sql, std::vector<Value> params = {}) {
    auto r = conn_->execute(sql, params);
    if (!r.ok()) ADD_FAILURE() << sql << ": " << r.error().message();
  }

  static sql::Statement statement(const std::string& text) {
    auto s = sql::parse_single_statement(text, false);
    EXPECT_TRUE(s.ok()) << text;
    return std::move(s).value();
  }

  // The statement must hold a SelectQuery, because the result of as is dereferenced unchecked. The
  // returned plan may be null, which most callers assert against before using it.
  std::shared_ptr<const SelectPlan> plan_of(const sql::Statement& s) {
    return compile_select_plan(conn_->catalog, *s.as<sql::SelectQuery>());
  }

  // The stream's rows (to its end), with the answer's names.
  std::vector<plan::Row> drain(TrivialRowStream& stream) {
    std::vector<plan::Row> rows;
    for (;;) {
      // A result has three shapes: an error, a row, or an empty optional that marks the end of the
      // stream.
      auto r = stream.next();
      EXPECT_TRUE(r.ok()) << r.error().message();
      // An error has to end the loop too. A cancelled stream answers with the same error on
      // further calls, so looping until the end marker would not finish.
      if (!r.ok() || !*r) break;
      rows.push_back(std::move(**r));
    }
    return rows;
  }

  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<connection::Connection> conn_;
};

TEST_F(StreamingScan, RowsEqualTheDirectTrivialScan) {
  // Inserting and then deleting a row gives the scan a table that has been written to and yet must
  // yield no rows.
  run("INSERT INTO e VALUES (1, 1)");
  run("DELETE FROM e");
  // The list covers a star, a repeated and reordered column, computed values, a single late
  // column, the emptied table and a table name in another case.
  const char* texts[] = {"SELECT * FROM t", "SELECT b, id, b FROM t", "SELECT a + 1, r * 2, b IS NULL FROM t",
                         "SELECT r FROM t", "SELECT * FROM e", "SELECT * FROM T"};
  for (const char* text : texts) {
    const sql::Statement s = statement(text);
    const auto plan = plan_of(s);
    ASSERT_TRUE(plan && plan->scan && plan->scan->trivial) << text;
    // The direct scan is the reference. Nothing is written between this snapshot and the one the
    // stream gets, so both see the same rows.
    storage::ReadTxn direct_snapshot = db_->begin_read();
    auto direct = plan->execute_read(direct_snapshot, conn_->catalog, s, {}, "UTC");
    ASSERT_TRUE(direct.ok()) << text << ": " << direct.error().message();

    auto opened = select_plan_streaming_scan(*plan, db_->begin_read(), conn_->catalog, s);
    ASSERT_TRUE(opened.ok()) << text << ": " << opened.error().message();
    ASSERT_TRUE(opened->stream) << text;
    EXPECT_FALSE(opened->declined);
    EXPECT_EQ(opened->stream->names(), direct->names) << text;
    const std::vector<plan::Row> rows = drain(*opened->stream);
    ASSERT_EQ(rows.size(), direct->rows.size()) << text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), direct->rows[i].size()) << text;
      for (std::size_t j = 0; j < rows[i].size(); ++j)
        ASSERT_TRUE(rows[i][j].identical(direct->rows[i][j])) << text << " row " << i << " column " << j;
    }
    // The end stays the end.
    auto again = opened->stream->next();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
  // The rows are the table's, overflow values included.
  const sql::Statement s = statement("SELECT id, b FROM t");
  auto opened = select_plan_streaming_scan(*plan_of(s), db_->begin_read(), conn_->catalog, s);
  ASSERT_TRUE(opened.ok() && opened->stream);
  const std::vector<plan::Row> rows = drain(*opened->stream);
  // 3000 inserted less 300 deleted leaves 2700.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows - kRows / 10));
  EXPECT_EQ(rows[0][0].as_int(), 1);
  EXPECT_EQ(rows.back()[0].as_int(), kRows);
  // Row 3000 is a multiple of 500, so its text is the long one, and the full length shows that the
  // whole overflow chain was followed.
  EXPECT_EQ(rows.back()[1].as_text().size(), 20000u);
}

TEST_F(StreamingScan, OtherStatementsGetTheSnapshotBackUntouched) {
  const sql::Statement trivial = statement("SELECT * FROM t");
  // One plan that does qualify is offered with each statement below, so a refusal has to come from
  // looking at the statement itself.
  const auto plan = plan_of(trivial);
  ASSERT_TRUE(plan);
  // Each text departs from a bare projection of one table in its own way. The unknown table and
  // the two writes must also be declined rather than reported as errors, since the answer is
  // asserted to be ok.
  const char* texts[] = {"SELECT * FROM t WHERE id = 1", "SELECT * FROM t LIMIT 3", "SELECT * FROM t ORDER BY a",
                         "SELECT DISTINCT a FROM t", "SELECT COUNT(*) FROM t", "SELECT * FROM tv",
                         "WITH w AS (SELECT 1) SELECT * FROM t", "SELECT * FROM t UNION SELECT * FROM t",
                         "SELECT * FROM t JOIN e ON t.id = e.id", "SELECT * FROM nosuch",
                         "SELECT length(b) FROM t", "INSERT INTO e VALUES (5, 5)", "DELETE FROM e"};
  const std::uint64_t read_before = db_->txn_manager().entries_read().load();
  for (const char* text : texts) {
    storage::ReadTxn snapshot = db_->begin_read();
    // Taken before the snapshot is moved away; comparing it later shows that the same snapshot
    // came back and not a fresh one.
    const std::uint64_t generation = snapshot.generation();
    auto answer = select_plan_streaming_scan(*plan, std::move(snapshot), conn_->catalog, statement(text));
    ASSERT_TRUE(answer.ok()) << text << ": " << answer.error().message();
    EXPECT_FALSE(answer->stream) << text;
    ASSERT_TRUE(answer->declined) << text;
    EXPECT_EQ(answer->declined->generation(), generation) << text;
    EXPECT_TRUE(answer->declined->pages().empty()) << text << ": the table was read";
  }
  EXPECT_EQ(db_->txn_manager().entries_read().load(), read_before);
}

TEST_F(StreamingScan, VisitedEntriesAreCountedOnceWhenTheStreamGoes) {
  const sql::Statement s = statement("SELECT id FROM t");
  const auto plan = plan_of(s);
  ASSERT_TRUE(plan);
  // A reference to the live counter, so each load below sees its current value.
  auto& manager_count = db_->txn_manager().entries_read();
  // -1 reads to the end. Row 3 was deleted: five rows visit five entries,
  // or six while the deleted entry is still a tombstone in the tree.
  const int reads_of_cases[] = {-1, 5, 0};
  for (const int reads : reads_of_cases) {
    // Pushed before the stream opens and kept until the end of the iteration, so the scoped
    // counters can still be read after the stream is gone. Each case gets its own scope and its
    // sum starts afresh.
    const storage::ReadCounterScope scope = storage::push_read_counter(db_->txn_manager().manager_id());
    const std::uint64_t before = manager_count.load();
    std::uint64_t visited = 0;
    std::uint64_t scoped = 0;
    {
      // The stream lives in this inner block because its destruction at the closing brace is what
      // adds the count.
      auto opened = select_plan_streaming_scan(*plan, db_->begin_read(), conn_->catalog, s);
      ASSERT_TRUE(opened.ok() && opened->stream);
      TrivialRowStream& stream = *opened->stream;
      if (reads < 0) {
        drain(stream);
      } else {
        // With 0 reads the loop does nothing: a stream opened and dropped unread must add nothing.
        for (int i = 0; i < reads; ++i) ASSERT_TRUE(stream.next().ok());
      }
      // Saved now, since the stream no longer exists when the counters are compared.
      visited = stream.visited();
      EXPECT_EQ(manager_count.load(), before) << "counted before the stream went";
    }
    for (const storage::ReadCounterRef& counter : storage::scoped_read_counters(db_->txn_manager().manager_id()))
      scoped += counter->load();
    if (reads < 0) {
      // A full read visits the 2700 live entries, plus up to 300 deleted ones that may still be in
      // the tree as tombstones.
      EXPECT_GE(visited, static_cast<std::uint64_t>(kRows - kRows / 10));
      EXPECT_LE(visited, static_cast<std::uint64_t>(kRows));
    } else if (reads == 0) {
      EXPECT_EQ(visited, 0u);
    } else {
      EXPECT_TRUE(visited == 5 || visited == 6) << visited;
    }
    // An exact match rules out counting twice, once at the end of the rows and again on
    // destruction.
    EXPECT_EQ(manager_count.load() - before, visited);
    EXPECT_EQ(scoped, visited);
  }
}

TEST_F(StreamingScan, ADamagedRowIsAnErrorAndTheNextRowFollows) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER)");
  // Leaves id 2 free for the damaged entry written by hand below.
  run("INSERT INTO d VALUES (1, 10), (3, 30)");
  {
    // Row 2 stored with a record cut inside its INTEGER cell.
    auto w = db_->begin_write();
    ASSERT_TRUE(w.ok());
    sql::ByteBuffer key, record;
    // The key stays intact, so the entry sorts between 1 and 3; only its record is damaged.
    sql::encode_key_value(Value::integer(2), key);
    // The record carries just the non-key column, as the id is stored in the key.
    const Value cells[] = {Value::integer(20)};
    sql::encode_row_record(cells, record);
    record.resize(record.size() - 3);
    ASSERT_TRUE(w->insert("d", key, record).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  const sql::Statement s = statement("SELECT a FROM d");
  auto opened = select_plan_streaming_scan(*plan_of(s), db_->begin_read(), conn_->catalog, s);
  ASSERT_TRUE(opened.ok() && opened->stream);
  TrivialRowStream& stream = *opened->stream;
  auto first = stream.next();
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((**first)[0].as_int(), 10);
  auto damaged = stream.next();
  EXPECT_FALSE(damaged.ok());
  // A row that cannot be decoded does not end the stream: the position has already moved past it,
  // so the next call reaches id 3.
  auto third = stream.next();
  ASSERT_TRUE(third.ok() && *third) << (third.ok() ? "end" : third.error().message());
  EXPECT_EQ((**third)[0].as_int(), 30);
  auto end = stream.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  // The damaged entry counts as visited although it gave no row.
  EXPECT_EQ(stream.visited(), 3u);
}

TEST_F(StreamingScan, Cancellation) {
  const sql::Statement s = statement("SELECT * FROM t");
  const auto plan = plan_of(s);
  ASSERT_TRUE(plan);
  {
    storage::ReadTxn snapshot = db_->begin_read();
    auto token = std::make_shared<CancelToken>();
    // Cancelled before the scan opens, so opening itself must fail, with no entry counted.
    token->cancel();
    snapshot.set_cancel(token);
    const std::uint64_t before = db_->txn_manager().entries_read().load();
    auto opened = select_plan_streaming_scan(*plan, std::move(snapshot), conn_->catalog, s);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), sql::SqlError::interrupted().message());
    EXPECT_EQ(db_->txn_manager().entries_read().load(), before);
  }
  storage::ReadTxn snapshot = db_->begin_read();
  auto token = std::make_shared<CancelToken>();
  // The token travels inside the snapshot and must be attached before the move; the test keeps its
  // own reference to cancel later.
  snapshot.set_cancel(token);
  auto opened = select_plan_streaming_scan(*plan, std::move(snapshot), conn_->catalog, s);
  ASSERT_TRUE(opened.ok() && opened->stream);
  TrivialRowStream& stream = *opened->stream;
  // Only ten of 2700 rows are read, so the failure after cancelling cannot be mistaken for the end
  // of the table.
  for (int i = 0; i < 10; ++i) {
    auto r = stream.next();
    ASSERT_TRUE(r.ok() && *r);
  }
  token->cancel();
  // Asking twice shows that cancellation sticks, unlike the error of a damaged row.
  for (int i = 0; i < 2; ++i) {
    auto r = stream.next();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), sql::SqlError::interrupted().message());
  }
}

}  // namespace
}  // namespace viduvurar::exec
