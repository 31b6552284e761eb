// information_schema.columns, key_column_usage and table_constraints over
// tables made by CREATE TABLE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/catalog/table_definition.hpp"
#include "test_system_fixture.hpp"

namespace viduvurar::catalog::system_testing {
namespace {

// Rows come by table name, so n precedes t although t is created first. The NOCASE text key of n
// shows twice, as n_pkey and as the unique __pk_n, while the integer key of t gives t_pkey alone.
TEST_F(SystemTableTest, ConstraintIndexesShowAsUniqueConstraints) {
  // The same UNIQUE (b) is written twice on purpose: the expected rows hold a single __uq_t_0, so
  // a duplicate constraint must not add a second one.
  create("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, UNIQUE (b), UNIQUE (b))");
  create("CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY)");
  EXPECT_EQ(
      project(read("information_schema.table_constraints"),
              {"table_name", "constraint_name", "constraint_type"}),
      (Rows{row({txt("n"), txt("n_pkey"), txt("PRIMARY KEY")}), row({txt("n"), txt("__pk_n"), txt("UNIQUE")}),
            row({txt("t"), txt("t_pkey"), txt("PRIMARY KEY")}),
            row({txt("t"), txt("__uq_t_0"), txt("UNIQUE")})}));
  // Unique indexes give no key_column_usage rows; primary keys do.
  EXPECT_EQ(project(read("information_schema.key_column_usage"), {"constraint_name", "column_name"}),
            (Rows{row({txt("n_pkey"), txt("k")}), row({txt("t_pkey"), txt("id")})}));
}

// Covers single and composite keys, and foreign keys with and without a stored list of referenced
// columns. Tables p and q exist first, so the references of t name real tables and columns.
TEST_F(SystemTableTest, KeyColumnUsageNumbersKeyColumnsAndNamesReferencedColumns) {
  create("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  create("CREATE TABLE q (x INTEGER, y INTEGER, PRIMARY KEY (x, y))");
  create(
      "CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a, b), FOREIGN KEY (c) REFERENCES p "
      "(id), "
      "FOREIGN KEY (a, b) REFERENCES q (x, y), CONSTRAINT own FOREIGN KEY (c) REFERENCES p (id))");
  // A foreign key written "REFERENCES p" holds no referenced column names.
  TableSchema t = *find_table(catalog_, "t");
  // Only the first foreign key, c to p, loses its list. The constraint named own joins the same
  // column to the same table and keeps its list, so the two rows differ just in the empty text
  // against "id".
  t.foreign_keys.front().referred_columns.clear();
  // The schema edited above is a copy, so the change reaches the system table only once it is put
  // back into the catalog.
  catalog_put_table(catalog_, std::move(t));
  const SystemTableRows rows = read("information_schema.key_column_usage");
  // ordinal_position restarts at 1 for each constraint, and a composite foreign key pairs its
  // columns by place: (a, b) to (x, y) gives a with x at 1 and b with y at 2. Both unnamed foreign
  // keys appear as t_fkey, in the order they were written.
  EXPECT_EQ(project(rows, {"table_name", "constraint_name", "column_name", "ordinal_position",
                           "referenced_table_name", "referenced_column_name"}),
            (Rows{
                row({txt("p"), txt("p_pkey"), txt("id"), integer(1), kNull, kNull}),
                row({txt("q"), txt("q_pkey"), txt("x"), integer(1), kNull, kNull}),
                row({txt("q"), txt("q_pkey"), txt("y"), integer(2), kNull, kNull}),
                row({txt("t"), txt("t_pkey"), txt("a"), integer(1), kNull, kNull}),
                row({txt("t"), txt("t_pkey"), txt("b"), integer(2), kNull, kNull}),
                // No referenced column list: the empty text, not NULL.
                row({txt("t"), txt("t_fkey"), txt("c"), integer(1), txt("p"), txt("")}),
                row({txt("t"), txt("t_fkey"), txt("a"), integer(1), txt("q"), txt("x")}),
                row({txt("t"), txt("t_fkey"), txt("b"), integer(2), txt("q"), txt("y")}),
                row({txt("t"), txt("own"), txt("c"), integer(1), txt("p"), txt("id")}),
            }));
  // These columns are read by index, not by name as in project, so the loop also pins where they
  // stand in the row: catalog at 0 and 3, schema at 1 and 4.
  for (const SystemRow& r : rows.rows) {
    EXPECT_EQ(r[0].as_text(), "reduvez");
    EXPECT_EQ(r[1].as_text(), "public");
    EXPECT_EQ(r[3].as_text(), "reduvez");
    EXPECT_EQ(r[4].as_text(), "public");
  }
}

// Each column of the table stands for one case: key, sized type, default with NOT NULL, generated
// value, quoted text default, and a plain column.
TEST_F(SystemTableTest, ColumnsShowPositionDefaultNullabilityAndTypeTag) {
  create(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(3), y INTEGER DEFAULT 7 NOT NULL, "
      "g INTEGER GENERATED ALWAYS AS (y + 1) STORED, s TEXT DEFAULT 'a''b', d TIMESTAMP)");
  const SystemTableRows rows = read("information_schema.columns");
  // Defaults show as SQL text, not as values: 7 comes back as the text "7", and 'a''b' keeps its
  // outer quotes and its doubled inner one. The key column id is "NO" for nullable without a
  // written NOT NULL, and VECTOR(3) shows its tag without the size.
  EXPECT_EQ(project(rows, {"column_name", "ordinal_position", "column_default", "is_nullable", "data_type"}),
            (Rows{
                row({txt("id"), integer(1), kNull, txt("NO"), txt("INTEGER")}),
                row({txt("v"), integer(2), kNull, txt("YES"), txt("VECTOR")}),
                row({txt("y"), integer(3), txt("7"), txt("NO"), txt("INTEGER")}),
                // A generation expression is shown nowhere.
                row({txt("g"), integer(4), kNull, txt("YES"), txt("INTEGER")}),
                row({txt("s"), integer(5), txt("'a''b'"), txt("YES"), txt("TEXT")}),
                row({txt("d"), integer(6), kNull, txt("YES"), txt("TIMESTAMP")}),
            }));
  for (const SystemRow& r : rows.rows) {
    EXPECT_EQ(r[0].as_text(), "reduvez");
    EXPECT_EQ(r[1].as_text(), "public");
    EXPECT_EQ(r[2].as_text(), "t");
  }
}

// Position numbers must have no gaps after a drop.
TEST_F(SystemTableTest, ColumnsAfterADroppedColumnAreNumberedDensely) {
  create("CREATE TABLE t (id INTEGER PRIMARY KEY, gone TEXT, kept REAL)");
  // The index 1 counts from zero and picks "gone". The column "kept" then moves from ordinal 3 to
  // 2, which shows that ordinals follow the present columns and not the original declaration.
  catalog_put_table(catalog_, without_column(*find_table(catalog_, "t"), 1));
  EXPECT_EQ(
      project(read("information_schema.columns"), {"column_name", "ordinal_position", "data_type"}),
      (Rows{row({txt("id"), integer(1), txt("INTEGER")}), row({txt("kept"), integer(2), txt("REAL")})}));
}

// Within a table the kinds come as primary key, foreign keys, table checks, column checks, unique
// indexes, whatever their order in the statement.
TEST_F(SystemTableTest, TableConstraintsComeInKindOrderWithMadeNames) {
  create("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  create(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, c INTEGER CHECK (c > 0), d INTEGER CONSTRAINT d_pos CHECK (d "
      "> 0), "
      "e INTEGER, f INTEGER, CHECK (e > 0), CONSTRAINT named_check CHECK (f > 0), UNIQUE (e), "
      "FOREIGN KEY (e) REFERENCES p (id), FOREIGN KEY (f) REFERENCES p (id))");
  create("CREATE TABLE u (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  // A made name comes from the table and the kind, with the column added for a column check: CHECK
  // (e > 0) at table level gives t_check, while the check on c gives t_c_check. Written names such
  // as d_pos and named_check are kept.
  EXPECT_EQ(project(read("information_schema.table_constraints"),
                    {"table_name", "constraint_name", "constraint_type"}),
            (Rows{
                row({txt("p"), txt("p_pkey"), txt("PRIMARY KEY")}),
                row({txt("t"), txt("t_pkey"), txt("PRIMARY KEY")}),
                // Two unnamed foreign keys share one made name.
                row({txt("t"), txt("t_fkey"), txt("FOREIGN KEY")}),
                row({txt("t"), txt("t_fkey"), txt("FOREIGN KEY")}),
                row({txt("t"), txt("t_check"), txt("CHECK")}),
                row({txt("t"), txt("named_check"), txt("CHECK")}),
                row({txt("t"), txt("t_c_check"), txt("CHECK")}),
                row({txt("t"), txt("d_pos"), txt("CHECK")}),
                row({txt("t"), txt("__uq_t_0"), txt("UNIQUE")}),
                row({txt("u"), txt("u_pkey"), txt("PRIMARY KEY")}),
            }));
}

// The schema is edited by hand to get a table without a primary key and with indexes that no
// constraint declared.
TEST_F(SystemTableTest, PlainIndexesAndKeylessTablesGiveNoConstraintRows) {
  create("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  TableSchema table = *find_table(catalog_, "t");
  // Both indexes are on column 1, which is b, and differ only in the last argument, the unique
  // flag. That flag alone decides whether a constraint row appears.
  table.indexes.push_back(index_on_columns("t_b", {1}, {}, false));
  table.indexes.push_back(index_on_columns("t_b_u", {1}, {}, true));
  table.primary_key.clear();
  catalog_put_table(catalog_, std::move(table));
  EXPECT_EQ(project(read("information_schema.table_constraints"), {"constraint_name", "constraint_type"}),
            (Rows{row({txt("t_b_u"), txt("UNIQUE")})}));
  // With the primary key cleared, nothing is left to list here, since the unique index t_b_u gives
  // no key column rows.
  EXPECT_TRUE(read("information_schema.key_column_usage").rows.empty());
}

// The view and its storage table are both called m, so a listing that took tables and materialized
// views separately would show m twice.
TEST_F(SystemTableTest, MaterializedViewsListOnceAndTheirStorageColumnsUnderTheirName) {
  create("CREATE TABLE m (id INTEGER PRIMARY KEY, total REAL)");
  create("CREATE TABLE base (id INTEGER PRIMARY KEY)");
  // This enters only the view's definition. The table m created above supplies the columns id and
  // total expected further down.
  add_matview("m", "m", true);
  add_view("v");
  EXPECT_EQ(project(read("information_schema.tables"),
                    {"table_catalog", "table_schema", "table_name", "table_type"}),
            (Rows{row({txt("reduvez"), txt("public"), txt("base"), txt("BASE TABLE")}),
                  row({txt("reduvez"), txt("public"), txt("m"), txt("MATERIALIZED VIEW")}),
                  row({txt("reduvez"), txt("public"), txt("v"), txt("VIEW")})}));
  // The plain view v has a row in the tables listing but none here.
  EXPECT_EQ(project(read("information_schema.columns"), {"table_name", "column_name"}),
            (Rows{row({txt("base"), txt("id")}), row({txt("m"), txt("id")}), row({txt("m"), txt("total")})}));
}

}  // namespace
}  // namespace viduvurar::catalog::system_testing
