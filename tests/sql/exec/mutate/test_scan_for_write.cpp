// The candidate scan of UPDATE and DELETE over real in-memory databases,
// and the foreign-key helpers of the referenced side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/exec/mutate/scan_for_write.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec {
namespace {

using plan::testing::parse_where;
using sql::ByteBuffer;
using sql::Value;

class WriteScans : public plan::testing::PlanTest {
 protected:
  // Dereferences the lookup unchecked, so the table must have been created before.
  const sql::TableSchema& def(std::string_view name) { return *catalog::find_table(catalog_, name); }

  // Writes the rows only and leaves the indexes alone. The key buffer is cleared for each row
  // because the key columns are appended one after another; without that, a key would carry the
  // bytes of the rows before it.
  static void write_rows(storage::WriteTxn& w, const sql::TableSchema& t, const std::vector<Row>& rows) {
    ByteBuffer key, record;
    for (const Row& row : rows) {
      key.clear();
      for (std::uint16_t p : t.primary_key) sql::encode_key_value(row[p], key);
      std::vector<Value> cells;
      encode_stored_record(t, row, cells, record);
      ASSERT_TRUE(w.insert(t.name, key, record).ok());
    }
  }
  // Builds the index trees from the rows already in the transaction, so it has to run after
  // write_rows; rows written later would have no entries.
  static void fill_indexes(storage::WriteTxn& w, const sql::TableSchema& t) {
    for (const sql::IndexSchema& ix : t.indexes) {
      auto in = catalog::build_index(t, ix, nullptr);
      ASSERT_TRUE(in.ok()) << in.error().message();
      ASSERT_TRUE(catalog::populate_index(*in, w, catalog::index_tree_name(t.name, ix.name)).ok());
    }
  }
  // Expects an INTEGER in the first column, which is the id in the tables used here.
  static std::vector<std::int64_t> ids(const std::vector<WriteCandidate>& c) {
    std::vector<std::int64_t> out;
    for (const WriteCandidate& w : c) out.push_back(w.row[0].as_int());
    return out;
  }
};

// The scan returns candidates and not final matches: it narrows the rows as far as a key range or
// an index allows and leaves the rest of the WHERE clause to its caller. For v = 3 all 30 rows
// come back, though only six of them hold 3.
TEST_F(WriteScans, CandidatesFollowTheAccessPath) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT UNIQUE)"}), "");
  const sql::TableSchema& t = def("t");
  storage::WriteTxn w = begin_write();
  std::vector<Row> rows;
  for (std::int64_t i = 1; i <= 30; ++i)
    rows.push_back({Value::integer(i), Value::integer(i % 5), Value::text(fmt::format("w{}", i))});
  write_rows(w, t, rows);
  fill_indexes(w, t);
  struct Case {
    const char* where;
    std::vector<std::int64_t> expect;
  };
  std::vector<std::int64_t> all;
  for (std::int64_t i = 1; i <= 30; ++i) all.push_back(i);
  // The fractional bound 27.5 on an integer key must start at 28, neither dropping that row nor
  // letting 27 in. A key that does not exist gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"id > 10 AND id < 20", {11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"id > 27.5", {28, 29, 30}},
      {"id = 7", {7}},
      {"id = 70", {}},
      {"v = 3", all},  // no index: every row is a candidate
      {"w = 'w12'", {12}},
  };
  for (const Case& c : cases) {
    const sql::Expr where = parse_where(c.where);
    auto got = scan_for_write(w, t, &where, {});
    ASSERT_TRUE(got.ok()) << c.where << ": " << got.error().message();
    EXPECT_EQ(ids(*got), c.expect) << c.where;
    // Each candidate carries its encoded key, which must be byte for byte what encoding the id
    // gives, as the row is found again by that key.
    for (const WriteCandidate& cand : *got) {
      ByteBuffer key;
      sql::encode_key_value(cand.row[0], key);
      EXPECT_EQ(cand.key, key) << c.where;
    }
  }
  auto everything = scan_for_write(w, t, nullptr, {});
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(ids(*everything), all);
}

TEST_F(WriteScans, CancellationEndsTheScan) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"}), "");
  storage::WriteTxn w = begin_write();
  write_rows(w, def("t"), {{Value::integer(1), Value::integer(1)}});
  // The token is attached to the transaction and not passed to the scan, which has to notice it
  // through the transaction. It is cancelled before the scan starts, so one row is enough, and the
  // outcome must be an interruption and not a short list.
  auto token = std::make_shared<CancelToken>();
  w.set_cancel(token);
  token->cancel();
  auto got = scan_for_write(w, def("t"), nullptr, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_interrupted());
}

TEST_F(WriteScans, ChildTablesAndReferencedKeys) {
  ASSERT_EQ(create({"CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE)",
                    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, "
                    "pcode TEXT REFERENCES p(code))",
                    "CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s(id))"}),
            "");
  // The result has one entry for each foreign key, not for each table: c appears twice, in the
  // order its keys are declared. A table that refers to itself is its own child.
  const auto children = fk_child_tables(catalog_, "p");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].table, "c");
  // The flag selects the clause: false asks for the ON DELETE action, true for the ON UPDATE
  // action, which is NoAction when none is declared.
  EXPECT_EQ(fk_action_for(*children[0].fk, false), FkAction::Cascade);
  EXPECT_EQ(fk_action_for(*children[0].fk, true), FkAction::NoAction);
  ASSERT_EQ(fk_child_tables(catalog_, "s").size(), 1u);
  EXPECT_TRUE(fk_child_tables(catalog_, "c").empty());

  const sql::TableSchema& p = def("p");
  // This is the key from pcode to code, so a change of the parent's id alone does not count as a
  // change for it, as the second case shows.
  const sql::ForeignKeySchema& by_code = *children[1].fk;
  const Row old_row = {Value::integer(1), Value::text("Abc")};
  struct Case {
    Row new_row;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{Value::integer(1), Value::text("ABC")}, false},  // only ASCII case under NOCASE
      {{Value::integer(2), Value::text("Abc")}, false},
      {{Value::integer(1), Value::text("Abd")}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(referenced_key_changed(p, by_code, old_row, &c.new_row).value(), c.changed);
  // A null new row stands for a delete, which takes the referenced key away and so counts as a
  // change. With a NULL in the key there is nothing a child could refer to, and even a delete
  // changes nothing.
  EXPECT_TRUE(referenced_key_changed(p, by_code, old_row, nullptr).value());
  const Row null_key = {Value::integer(1), Value::null()};
  EXPECT_FALSE(referenced_key_changed(p, by_code, null_key, nullptr).value());

  // A new table is seen by the next lookup.
  ASSERT_EQ(create({"CREATE TABLE d (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE RESTRICT)"}), "");
  EXPECT_EQ(fk_child_tables(catalog_, "p").size(), 3u);
}

TEST_F(WriteScans, ReferencingEntriesThroughTheBackingIndex) {
  ASSERT_EQ(create({"CREATE TABLE p (id INTEGER PRIMARY KEY)",
                    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE RESTRICT)"}),
            "");
  const sql::TableSchema& p = def("p");
  const sql::TableSchema& c = def("c");
  storage::WriteTxn w = begin_write();
  write_rows(w, p, {{Value::integer(1)}, {Value::integer(2)}});
  // Two children refer to parent 1, one to parent 2 and one holds NULL, so a lookup for parent 1
  // must find rows 10 and 11 and no others.
  write_rows(w, c, {{Value::integer(10), Value::integer(1)}, {Value::integer(11), Value::integer(1)},
                    {Value::integer(12), Value::integer(2)}, {Value::integer(13), Value::null()}});
  fill_indexes(w, c);
  const sql::ForeignKeySchema& fk = c.foreign_keys[0];
  const auto key = catalog::resolve_fk_column_positions(p, fk).value();
  const sql::IndexSchema* ix = fk_backing_index(c, fk, key).value();
  std::vector<IndexHit> hits;
  const ByteBuffer probe = referenced_key_bytes(p, fk, Row{Value::integer(1)}).value();
  // An ok result does not mean that the key is unreferenced: the call succeeds and collects the
  // referencing entries in hits, and the caller decides what they mean.
  ASSERT_TRUE(enforce_foreign_key(w, c, *ix, key.collations, probe, hits).ok());
  auto rows = fetch_rows_by_key(w, c, hits).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row[0].as_int(), 10);
  EXPECT_EQ(rows[1].row[0].as_int(), 11);

  ByteBuffer k1;
  sql::encode_key_value(Value::integer(1), k1);
  // With no new row this checks a delete of parent 1, which the RESTRICT key of c refuses because
  // rows 10 and 11 still refer to it.
  auto refused = restrict_precheck(w, catalog_, p, k1, Row{Value::integer(1)}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'c'");

  // The indexes are cleared on a copy, so the catalog's schema stays as it was. A missing backing
  // index is an error; the lookup does not fall back to reading the whole child table.
  sql::TableSchema bare = c;
  bare.indexes.clear();
  EXPECT_EQ(fk_backing_index(bare, fk, key).error().message(),
            "FOREIGN KEY constraint violated: no index backs the foreign key on 'c'");
}

}  // namespace
}  // namespace viduvurar::exec
