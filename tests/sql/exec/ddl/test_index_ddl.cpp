// CREATE INDEX, REINDEX and the concurrent two-phase statements over rows.
#include <gtest/gtest.h>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/connection/concurrent_ddl.hpp"
#include "sql/exec/ddl/ddl_fixture.hpp"

namespace viduvurar::exec::testing {
namespace {

using sql::Value;

TEST_F(DdlTest, UniqueIndexOverDuplicatesLeavesNoIndex) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  // put_rows writes table entries without touching indexes, so the rows go in before the index is
  // created. Both hold 5 in a, which breaks uniqueness.
  put_rows("t", {{Value::integer(1), Value::integer(5)}, {Value::integer(2), Value::integer(5)}});
  EXPECT_EQ(run("CREATE UNIQUE INDEX ux ON t (a)"), "unique constraint violated on index 'ux'");
  EXPECT_TRUE(c_->table_schema("t")->indexes.empty());
  // Index entries live in a tree named from the table and the index, here t and ux. The failed
  // build must leave neither that tree nor a schema entry.
  EXPECT_FALSE(entries("__idx_t_ux").has_value());
  // The same key as a plain index holds one entry per row.
  ok("CREATE INDEX ux ON t (a)");
  ASSERT_TRUE(entries("__idx_t_ux").has_value());
  // Equal values do not collapse: both rows with a = 5 keep an entry.
  EXPECT_EQ(entries("__idx_t_ux")->size(), 2u);
}

TEST_F(DdlTest, ReindexRebuildsTheSameEntries) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  put_rows("t", {{Value::integer(1), Value::integer(5), Value::text("x")},
                 {Value::integer(2), Value::integer(7), Value::text("Y")},
                 {Value::integer(3), Value::null(), Value::text("z")}});
  // Listed in the order the indexes are created; before[i] below belongs to trees[i].
  const char* trees[] = {"__idx_t_plain", "__idx_t_uniq", "__idx_t_part", "__idx_t_expr", "__idx_t_nc"};
  ok("CREATE INDEX plain ON t (a)");
  ok("CREATE UNIQUE INDEX uniq ON t (b)");
  // Only row 2 qualifies: 7 > 5 holds, 5 > 5 does not, and NULL > 5 is not true. That is the
  // single entry expected in before[2], while the plain index holds three entries because it
  // includes the NULL.
  ok("CREATE INDEX part ON t (a) WHERE a > 5");
  ok("CREATE INDEX expr ON t ((a + 1))");
  ok("CREATE INDEX nc ON t (b COLLATE NOCASE)");
  std::vector<Entries> before;
  for (const char* tree : trees) before.push_back(*entries(tree));
  EXPECT_EQ(before[0].size(), 3u);
  EXPECT_EQ(before[2].size(), 1u);
  for (const char* sql : {"REINDEX TABLE t", "REINDEX INDEX part", "REINDEX DATABASE", "REINDEX nc"}) {
    ok(sql);
    // All trees are compared after each form, byte for byte and in order, so rebuilding one index
    // must also leave the others as they were.
    for (std::size_t i = 0; i < std::size(trees); ++i) EXPECT_EQ(*entries(trees[i]), before[i]) << sql << trees[i];
  }
}

TEST_F(DdlTest, ReindexOfLegacyIntervalKeyFailsWholeWhenLengthsCollide) {
  ok("CREATE TABLE iv (id INTEGER PRIMARY KEY, d INTERVAL)");
  // A definition written before INTERVAL columns carried IntervalLength.
  {
    auto w = db_->begin_write();
    ASSERT_TRUE(w.ok());
    sql::TableSchema t = *c_->table_schema("iv");
    // Edits a copy of the schema and stores it directly, since this older form of the definition
    // has to be put in place without going through SQL.
    t.columns[1].collation = sql::Collation::Binary;
    ASSERT_TRUE(catalog::store_table_schema(*w, t).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // These two intervals have different stored bytes but equal lengths, one month against 30 days.
  // They are distinct under the Binary collation, so the unique index below can be built, and
  // duplicates once compared by length.
  put_rows("iv", {{Value::integer(1), Value::interval(1, 0, 0)}, {Value::integer(2), Value::interval(0, 30, 0)}});
  ok("CREATE UNIQUE INDEX ud ON iv (d)");
  const Entries before = *entries("__idx_iv_ud");
  EXPECT_EQ(before.size(), 2u);
  // Rebuilding the table's indexes moves the column to the newer collation, under which the two
  // rows collide. The checks that follow show that the column, the index key and the entries all
  // keep their old state.
  EXPECT_EQ(run("REINDEX TABLE iv"), "unique constraint violated on index 'ud'");
  EXPECT_EQ(c_->table_schema("iv")->columns[1].collation, sql::Collation::Binary);
  EXPECT_EQ(c_->table_schema("iv")->indexes[0].key_parts[0].collation, sql::Collation::Binary);
  EXPECT_EQ(*entries("__idx_iv_ud"), before);
  // Rebuilding the single index keeps the legacy collation and succeeds.
  ok("REINDEX INDEX ud");
  EXPECT_EQ(*entries("__idx_iv_ud"), before);
}

TEST_F(DdlTest, CancelledCreateIndexLeavesNoIndex) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  put_rows("t", {{Value::integer(1), Value::integer(5)}});
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  db_->set_cancel_token(token);
  EXPECT_EQ(run("CREATE INDEX ix ON t (a)"), "storage error: the operation was cancelled");
  // Cleared before the checks: entries also returns nothing when its scan fails, so a token still
  // in force could make the last expectation pass for the wrong reason.
  db_->set_cancel_token(nullptr);
  EXPECT_TRUE(c_->table_schema("t")->indexes.empty());
  EXPECT_FALSE(entries("__idx_t_ix").has_value());
}

// CREATE INDEX CONCURRENTLY: a commit between the phases makes the second
// phase collect the entries again, so the index matches the rows it sees.
TEST_F(DdlTest, ConcurrentIndexBuildSeesCommitsBetweenPhases) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  put_rows("t", {{Value::integer(1), Value::integer(5)}, {Value::integer(2), Value::integer(6)}});
  ok("CREATE INDEX CONCURRENTLY quiet ON t (a)");
  EXPECT_EQ(entries("__idx_t_quiet")->size(), 2u);

  bool hooked = false;
  // The hook runs between the two phases and commits row 3 straight into the table tree, without
  // index entries. The new index can hold it only if the second phase collects again.
  connection::set_between_phases_hook([&] {
    hooked = true;
    put_rows("t", {{Value::integer(3), Value::integer(7)}});
  });
  ok("CREATE INDEX CONCURRENTLY busy ON t (a)");
  // The hook captures locals by reference and is not tied to the fixture, so it must be cleared
  // before they go out of scope.
  connection::set_between_phases_hook({});
  EXPECT_TRUE(hooked);
  EXPECT_EQ(entries("__idx_t_busy")->size(), 3u);

  // The name alone decides: the statement is refused although it indexes another column, and with
  // IF NOT EXISTS it succeeds without building.
  EXPECT_EQ(run("CREATE INDEX CONCURRENTLY busy ON t (id)"), "index 'busy' already exists");
  ok("CREATE INDEX CONCURRENTLY IF NOT EXISTS busy ON t (id)");
  EXPECT_EQ(run("CREATE INDEX CONCURRENTLY x ON Missing_Table (a)"), "table 'Missing_Table' not found");
}

TEST_F(DdlTest, ConcurrentIndexBuildRefusedWhileAnotherWriterHoldsTheDatabase) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  // Declared outside the hook so the write transaction outlives it and is still open when the
  // second phase asks for the writer.
  std::optional<storage::WriteTxn> other;
  connection::set_between_phases_hook([&] {
    auto w = db_->begin_write();
    ASSERT_TRUE(w.ok());
    other.emplace(std::move(w).value());
  });
  const std::string message = run("CREATE INDEX CONCURRENTLY ix ON t (a)");
  connection::set_between_phases_hook({});
  EXPECT_NE(message.find("a write transaction is already active"), std::string::npos) << message;
  other.reset();
  EXPECT_TRUE(c_->table_schema("t")->indexes.empty());
}

// REFRESH MATERIALIZED VIEW CONCURRENTLY refuses to apply over a changed
// definition and while another connection holds the writer; the view keeps
// its rows either way.
TEST_F(DdlTest, ConcurrentRefreshRechecksTheDefinition) {
  ok("CREATE MATERIALIZED VIEW mv AS SELECT 1 AS x, 'a' AS y");
  ok("CREATE UNIQUE INDEX mv_x ON mv (x)");
  const Entries rows = *entries("mv");
  // The view's query yields one constant row, so a refresh that works must reproduce exactly the
  // same entry.
  ASSERT_EQ(rows.size(), 1u);
  ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(*entries("mv"), rows);

  auto other = connection::testing::open(db_);
  // A second connection makes the change because c_ is in the middle of the refresh. Adding an
  // index is enough to count as a changed definition.
  connection::set_between_phases_hook([&] { ASSERT_EQ(run_on(*other, "CREATE INDEX mv_y ON mv (y)"), ""); });
  EXPECT_EQ(run("REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "invalid value: materialized view definition changed during concurrent refresh");
  EXPECT_EQ(*entries("mv"), rows);

  std::optional<storage::WriteTxn> writer;
  bool query_ran = false;
  // Replaces the previous hook, which would otherwise try to create mv_y again.
  connection::set_between_phases_hook([&] {
    query_ran = true;
    auto w = db_->begin_write();
    ASSERT_TRUE(w.ok());
    writer.emplace(std::move(w).value());
  });
  const std::string message = run("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  connection::set_between_phases_hook({});
  // Shows that the refusal came after the first phase, when the new rows were to be applied, and
  // not at the start of the statement.
  EXPECT_TRUE(query_ran);
  EXPECT_NE(message.find("a write transaction is already active"), std::string::npos) << message;
  writer.reset();
  EXPECT_EQ(*entries("mv"), rows);
}

}  // namespace
}  // namespace viduvurar::exec::testing
