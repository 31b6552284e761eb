// UPDATE, DELETE and the foreign-key actions end to end inside one write
// transaction.
#include "sql/exec/mutate/mutate_fixture.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/mutate/rewrite_rows.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;
using testing::MutateTest;

class UpdateDelete : public MutateTest {};

// Deletes parent 1 while children 1 and 2 refer to it and child 3 refers to parent 2, so child 3
// must stay the same under every action. The count covers only the rows the statement itself
// selects: CASCADE removes two children as well and still reports 1.
TEST_F(UpdateDelete, ForeignKeyActionsOnDelete) {
  struct Case {
    const char* action;
    const char* child_extra;  // column clause after REFERENCES
    std::string expect;
    // Compared only when the statement succeeds.
    std::vector<std::string> children_after;
  };
  // SET NULL on a NOT NULL column fails with the column's own constraint error. SET DEFAULT moves
  // the children to parent 2, which exists, so the new reference holds. RESTRICT names both tables
  // in its error, NO ACTION only the parent.
  const std::vector<Case> cases = {
      {"CASCADE", "", "count 1", {"(3,2)"}},
      {"RESTRICT", "", "ERROR: FOREIGN KEY constraint violated: cannot change 'p': referenced by 'c'",
       {"(1,1)", "(2,1)", "(3,2)"}},
      {"SET NULL", "", "count 1", {"(1,NULL)", "(2,NULL)", "(3,2)"}},
      {"SET NULL", " NOT NULL", "ERROR: NOT NULL constraint failed: pid", {"(1,1)", "(2,1)", "(3,2)"}},
      {"SET DEFAULT", " DEFAULT 2", "count 1", {"(1,2)", "(2,2)", "(3,2)"}},
      {"NO ACTION", "", "ERROR: FOREIGN KEY constraint violated: p", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + c.child_extra);
    // SetUp is the test framework's hook and is not the setup called below. It runs again for each
    // case because every case creates its own p and c.
    SetUp();
    const std::string child = std::string("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER") + c.child_extra +
                              " REFERENCES p(id) ON DELETE " + c.action + ")";
    setup({"CREATE TABLE p (id INTEGER PRIMARY KEY)", child});
    put("p", {ints({1}), ints({2})});
    put("c", {ints({1, 1}), ints({2, 1}), ints({3, 2})});
    const std::string got = run("DELETE FROM p WHERE id = 1");
    EXPECT_EQ(got, c.expect);
    // Looking for the prefix at position 0 only tests whether the text starts with ERROR.
    if (got.rfind("ERROR", 0) != 0) {
      EXPECT_EQ(rows("c"), c.children_after);
    }
  }
}

TEST_F(UpdateDelete, ForeignKeyActionsOnUpdate) {
  setup({"CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE)",
         "CREATE TABLE c (id INTEGER PRIMARY KEY, pc TEXT REFERENCES p(code) ON UPDATE CASCADE)",
         "CREATE TABLE r (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON UPDATE RESTRICT)"});
  put("p", {{Value::integer(1), Value::text("a")}, {Value::integer(2), Value::text("b")}});
  put("c", {{Value::integer(1), Value::text("a")}, {Value::integer(2), Value::text("b")}});
  // The only row of r refers to parent 2, so changes to parent 1 are free of the RESTRICT key and
  // the id change of parent 2 below runs into it.
  put("r", {ints({1, 2})});
  // Only code changes, so the cascade rewrites the child holding 'a', and the key of r on id is
  // not involved.
  EXPECT_EQ(run("UPDATE p SET code = 'z' WHERE id = 1"), "count 1");
  EXPECT_EQ(rows("c"), (std::vector<std::string>{"(1,'z')", "(2,'b')"}));
  EXPECT_EQ(run("UPDATE p SET id = 20 WHERE id = 2"),
            "ERROR: FOREIGN KEY constraint violated: cannot change 'p': referenced by 'r'");
  // Unchanged referenced columns run no action.
  EXPECT_EQ(run("UPDATE p SET id = id WHERE id = 2"), "count 1");
}

// A row that refers to itself may be deleted under RESTRICT, because the reference goes away with
// the row, but its key may not be changed. Row 1 also refers to itself, yet row 2 refers to it
// too, so deleting it is refused.
TEST_F(UpdateDelete, SelfReferenceUnderRestrict) {
  setup({"CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s(id) ON DELETE RESTRICT ON UPDATE RESTRICT)"});
  put("s", {ints({1, 1}), ints({2, 1}), ints({3, 3})});
  EXPECT_EQ(run("UPDATE s SET id = 30 WHERE id = 3"),
            "ERROR: FOREIGN KEY constraint violated: cannot change 's': referenced by 's'");
  EXPECT_EQ(run("DELETE FROM s WHERE id = 3"), "count 1");
  EXPECT_EQ(run("DELETE FROM s WHERE id = 1"),
            "ERROR: FOREIGN KEY constraint violated: cannot change 's': referenced by 's'");
}

// Each of the 10000 rows refers to the one before it, so deleting row 0 cascades through 9999
// levels. An implementation that nested a call for each level would use stack in proportion to the
// chain; a deep chain has to work like a short one. The count is still 1, for the row the
// statement selected.
TEST_F(UpdateDelete, CascadeThroughALongSelfReferencingChain) {
  setup({"CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s(id) ON DELETE CASCADE)"});
  std::vector<std::vector<Value>> chain;
  chain.push_back({Value::integer(0), Value::null()});
  for (std::int64_t i = 1; i < 10000; ++i) chain.push_back(ints({i, i - 1}));
  put("s", chain);
  EXPECT_EQ(run("DELETE FROM s WHERE id = 0"), "count 1");
  EXPECT_TRUE(rows("s").empty());
}

TEST_F(UpdateDelete, UpdateShapes) {
  setup({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
         "CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)",
         "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2) STORED)"});
  put("t", {ints({1, 10, 20}), ints({2, 30, 40})});
  // Every right-hand side reads the row as it was before the statement, so the two columns swap.
  // Assigning one after the other in place would leave both with the old b.
  EXPECT_EQ(run("UPDATE t SET a = b, b = a"), "count 2");
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"(1,20,10)", "(2,40,30)"}));
  // When a column is assigned twice the last assignment wins: a becomes 7, not 40 + 1.
  EXPECT_EQ(run("UPDATE t SET a = a + 1, a = 7 WHERE id = 2 RETURNING *"), "(2,7,30);");

  put("u", {ints({1, 1}), ints({2, 2})});
  // The new value 5 is not in the table before, so the conflict arises between the two updated
  // rows themselves.
  EXPECT_EQ(run("UPDATE u SET v = 5"), "ERROR: unique constraint violated on index '__uq_u_0'");

  // The row is written with its generated cell given by hand, 3 * 2 = 6. The later update to a = 5
  // must recompute it, which RETURNING shows as 10.
  put("g", {ints({1, 3, 6})});
  EXPECT_EQ(run("UPDATE g SET b = 1"), "ERROR: cannot update generated column 'b'");
  EXPECT_EQ(run("UPDATE g SET nosuch = 1"), "ERROR: column 'nosuch' not found");
  EXPECT_EQ(run("UPDATE g SET a = 5 RETURNING b"), "(10);");
  EXPECT_EQ(run("UPDATE Missing SET a = 1"), "ERROR: table 'Missing' not found");
}

// The moved keys 101 to 150 still satisfy id > 0, so an update that scanned while it wrote could
// meet a moved row and move it again. A count of 50 and a last key of 150 show that each row moved
// once.
TEST_F(UpdateDelete, MovingEveryKeyVisitsEachRowOnce) {
  setup({"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"});
  std::vector<std::vector<Value>> rows_in;
  for (std::int64_t i = 1; i <= 50; ++i) rows_in.push_back(ints({i, i}));
  put("t", rows_in);
  EXPECT_EQ(run("UPDATE t SET id = id + 100 WHERE id > 0"), "count 50");
  const auto after = rows("t");
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after.front(), "(101,1)");
  EXPECT_EQ(after.back(), "(150,50)");
  // Key 101 belongs to another row after the move, so taking it is a duplicate and does not
  // replace that row.
  EXPECT_EQ(run("UPDATE t SET id = 101 WHERE id = 102"), "ERROR: duplicate primary key");
}

TEST_F(UpdateDelete, DeleteShapes) {
  setup({"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)", "CREATE TABLE q (id INTEGER PRIMARY KEY, w TEXT UNIQUE)"});
  std::vector<std::vector<Value>> rows_in;
  for (std::int64_t i = 1; i <= 30; ++i) rows_in.push_back(ints({i, i % 3}));
  put("t", rows_in);
  EXPECT_EQ(run("DELETE FROM t WHERE id > 10 AND id <= 20"), "count 10");
  EXPECT_EQ(rows("t").size(), 20u);
  // The fractional bound starts at 28, and the rows return in key order with v = id % 3: 1, 2 and
  // 0.
  EXPECT_EQ(run("DELETE FROM t WHERE id > 27.5 RETURNING id, v"), "(28,1);(29,2);(30,0);");
  // A condition that is NULL is not true, so it selects no row.
  EXPECT_EQ(run("DELETE FROM t WHERE NULL"), "count 0");
  // Only id 2 has v = 2 and an id below 5, as 5 itself is excluded. That leaves 30 - 10 - 3 - 1 =
  // 16 rows.
  EXPECT_EQ(run("DELETE FROM t WHERE v = 2 AND id < 5"), "count 1");
  EXPECT_EQ(run("DELETE FROM t WHERE 0.0"), "count 16");
  EXPECT_TRUE(rows("t").empty());

  put("q", {{Value::integer(1), Value::text("x")}, {Value::integer(2), Value::text("y")}});
  EXPECT_EQ(run("DELETE FROM q"), "count 2");
  // Deleting the whole table must empty its index trees too. The tree's name joins the table name
  // and the name of the index made for the UNIQUE column.
  EXPECT_EQ(entries("__idx_q___uq_q_0"), 0u);
  // With RETURNING, run prints the rows and no count, so an empty table gives an empty string.
  EXPECT_EQ(run("DELETE FROM q RETURNING *"), "");
}

// Calls the in-place rewrite directly, because its result tells whether it took the statement: a
// count when it did, an empty optional when it declined and the caller has to use the general
// path.
TEST_F(UpdateDelete, InPlaceRewriteOnlyWhenNothingWatches) {
  setup({"CREATE TABLE plain (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, s INTEGER GENERATED ALWAYS AS (a + 1) STORED)",
         "CREATE TABLE watched (id INTEGER PRIMARY KEY, a INTEGER NOT NULL UNIQUE)"});
  put("plain", {ints({1, 1, 2}), ints({2, 2, 3}), ints({3, 3, 4})});
  put("watched", {ints({1, 1}), ints({2, 2})});
  // Returns the statement by value, so it outlives the parse result that is local to the lambda.
  auto stmt_of = [](std::string_view text) {
    auto s = sql::parse_single_statement(text, false);
    return *s->as<sql::UpdateStmt>();
  };
  const sql::UpdateStmt on_plain = stmt_of("UPDATE plain SET a = a + 10 WHERE id >= 2");
  const eval::ColumnScope plain_scope = eval::build_column_scope(def("plain").columns);
  auto done = rewrite_updated_rows(*w_, catalog_, on_plain, def("plain"), plain_scope, {});
  ASSERT_TRUE(done.ok()) << done.error().message();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, 2u);
  // The stored s follows the patched a: row 2 becomes 12 and 13, row 3 becomes 13 and 14, and row
  // 1 lies outside the key range.
  EXPECT_EQ(rows("plain"), (std::vector<std::string>{"(1,1,2)", "(2,12,13)", "(3,13,14)"}));

  // Here a has a UNIQUE index whose entries would have to follow each new value, so the rewrite
  // declines without an error.
  const sql::UpdateStmt on_watched = stmt_of("UPDATE watched SET a = a + 10");
  const eval::ColumnScope watched_scope = eval::build_column_scope(def("watched").columns);
  auto skipped = rewrite_updated_rows(*w_, catalog_, on_watched, def("watched"), watched_scope, {});
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());

  EXPECT_EQ(run("UPDATE plain SET a = NULL"), "ERROR: NOT NULL constraint failed: a");
  // The literal is the largest 64-bit integer and fits in a; the overflow comes from recomputing s
  // as a + 1.
  EXPECT_EQ(run("UPDATE plain SET a = 9223372036854775807"), "ERROR: integer overflow");
}

// Fixed-width NOT NULL cells over a key range or a scan are patched where
// the records lie: same record size, only the assigned cell changes; a
// record holding a value of another type in the cell goes through the
// write-back instead, and every selected row is counted once.
TEST_F(UpdateDelete, FixedWidthCellsPatchedWhereTheyLie) {
  setup({"CREATE TABLE f (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b REAL NOT NULL, s TEXT)"});
  std::vector<std::vector<Value>> rows_in;
  for (int i = 1; i <= 400; ++i) {
    std::string s = "s";
    s += std::to_string(i);
    rows_in.push_back({Value::integer(i), Value::integer(i), Value::real(i * 0.5), Value::text(std::move(s))});
  }
  put("f", rows_in);
  // Row 7 holds a REAL in the INTEGER cell (as an older, looser writer left it).
  sql::ByteBuffer key7, odd;
  sql::encode_key_value(Value::integer(7), key7);
  std::vector<Value> cells;
  encode_stored_record(def("f"), std::vector<Value>{Value::integer(7), Value::real(7.0), Value::real(3.5), Value::text("s7")},
                       cells, odd);
  // Replaces the record of row 7 under its existing key, so the table still has 400 rows.
  ASSERT_TRUE(w_->insert("f", key7, odd).ok());
  // Hands back a copy of the record's bytes, so the image taken before an update can be compared
  // with the one after it.
  auto stored = [&](int id) {
    sql::ByteBuffer key;
    sql::encode_key_value(Value::integer(id), key);
    auto got = w_->get("f", key);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : std::vector<std::uint8_t>{};
  };
  const std::vector<std::uint8_t> before = stored(150);
  EXPECT_EQ(run("UPDATE f SET a = a + 1000 WHERE id > 100 AND id <= 200"), "count 100");
  const std::vector<std::uint8_t> after = stored(150);
  ASSERT_EQ(after.size(), before.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i] ? 1 : 0;
  EXPECT_GE(differing, 1u);
  // A change limited to one INTEGER payload touches at most 8 bytes; more would mean that other
  // cells were written too.
  EXPECT_LE(differing, 8u);
  // The condition is not on the key, so the rows are found by a scan. Row 7 matches by its text,
  // and rows 191 to 200, which now hold 1191 to 1200, match by a, which makes 11. Row 190 holds
  // exactly 1190 and stays out.
  EXPECT_EQ(run("UPDATE f SET a = a + 1 WHERE s = 's7' OR a > 1190"), "count 11");
  const std::vector<std::string> all = rows("f");
  const auto starts = [](const std::string& row, const char* prefix) { return row.rfind(prefix, 0) == 0; };
  // The REAL 7.0 in row 7 gives 8 after the addition and is stored as an INTEGER again. The list
  // index is one less than the id, as ids start at 1.
  EXPECT_TRUE(starts(all[6], "(7,8,")) << all[6];
  EXPECT_TRUE(starts(all[149], "(150,1150,")) << all[149];
  EXPECT_TRUE(starts(all[190], "(191,1192,")) << all[190];
  EXPECT_TRUE(starts(all[199], "(200,1201,")) << all[199];
  EXPECT_TRUE(starts(all[200], "(201,201,")) << all[200];
  // The addend leaves room for 807 below the 64-bit limit. Rows 1 to 100 fit, but row 101 holds
  // 1101 and overflows, which fails the statement.
  EXPECT_EQ(run("UPDATE f SET a = a + 9223372036854775000 WHERE id >= 1"), "ERROR: integer overflow");
}

TEST_F(UpdateDelete, RowsWrittenBeforeAColumnWasAdded) {
  setup({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, z INTEGER, w INTEGER DEFAULT 4)"});
  // A record holding only its first cell: a row from before z and w existed.
  sql::ByteBuffer key, record;
  sql::encode_key_value(Value::integer(1), key);
  sql::encode_row_record(std::vector<Value>{Value::integer(7)}, record);
  ASSERT_TRUE(w_->insert("t", key, record).ok());
  // Assigning z needs a slot the record does not have. Filling the gap must also give w its
  // default 4; extending the record with NULLs alone would lose it.
  EXPECT_EQ(run("UPDATE t SET z = 5"), "count 1");
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"(1,7,5,4)"}));
}

}  // namespace
}  // namespace viduvurar::exec

namespace viduvurar::exec {
namespace {

class WriteSubqueries : public testing::MutateTest {};

// The statements build on each other. The IN list selects rows 1 and 3, which both get 9, the v of
// u's row 3; row 2 keeps its 20 until the DELETE takes it by id.
TEST_F(WriteSubqueries, UncorrelatedRunOnceCorrelatedPerRow) {
  setup({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", "CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER)"});
  put("t", {ints({1, 10}), ints({2, 20}), ints({3, 30})});
  put("u", {ints({1, 7}), ints({3, 9})});
  EXPECT_EQ(run("UPDATE t SET a = (SELECT v FROM u WHERE id = 3) WHERE id IN (SELECT id FROM u) RETURNING id, a"),
            "(1,9);(3,9);");
  EXPECT_EQ(run("DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE v > 8) AND id = 2 RETURNING id"), "(2);");
  // Subqueries reading the row (qualified, or through a bare name only t
  // has) run with the row's values bound.
  EXPECT_EQ(run("UPDATE t SET a = (SELECT v FROM u WHERE u.id = t.id) RETURNING id, a"), "(1,7);(3,9);");
  // The bare a exists only in t, so the subquery runs for each row. For row 1 with a = 7 it yields
  // 7 and 9, for row 3 with a = 9 only 9; each list contains the row's own a, so both rows go.
  EXPECT_EQ(run("DELETE FROM t WHERE a IN (SELECT v FROM u WHERE v >= a) RETURNING id"), "(1);(3);");
  // A subquery under CASE is decided row by row, as one reading the row.
  put("t", {ints({4, 40}), ints({5, 50})});
  EXPECT_EQ(run("DELETE FROM t WHERE CASE WHEN id > 4 THEN (SELECT 1) ELSE 0 END = 1 RETURNING id"), "(5);");
  // Only row 4 is left, and u has no row with that id. The scalar subquery without a row gives
  // NULL, so coalesce falls through to -a, which is -40.
  EXPECT_EQ(run("UPDATE t SET a = coalesce((SELECT v FROM u WHERE u.id = t.id), -a) RETURNING id, a"), "(4,-40);");
}

}  // namespace
}  // namespace viduvurar::exec
