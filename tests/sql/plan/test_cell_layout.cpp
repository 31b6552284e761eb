// The direct cell layout: what the planner records for a select list, and
// that reading a stored row through it gives exactly what the general
// decoder gives, on the fixed-offset shortcut and on the cell walk alike.
#include <gtest/gtest.h>

#include <algorithm>

#include "sql/encoding/cell_layout.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/plan/cell_layout_plan.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/plan/scan_projection.hpp"

namespace viduvurar::plan::testing {
namespace {

using sql::Value;

// Returns the statement by value, so the caller's copy does not depend on the parse result, which
// dies with this function.
sql::SelectStmt select_of(std::string_view text) {
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text;
  return *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
}

class CellLayouts : public PlanTest {
 protected:
  // Plans the select list of q against t. A list that is planned as something other than plain
  // columns marks the test as failed, so a caller that expects no layout cannot pass by accident:
  // a clean nullopt means a column list for which the planner recorded no layout.
  std::optional<sql::CellLayout> layout_of(const sql::TableSchema& t, std::string_view q) {
    auto p = plan_scan_projection(select_of(q).columns, t);
    if (!p || !std::holds_alternative<ColumnsProjection>(*p)) {
      ADD_FAILURE() << q << " is not a column list";
      return std::nullopt;
    }
    const auto& cols = std::get<ColumnsProjection>(*p);
    // The two ways of reading a row exclude each other: when a layout is recorded, the general
    // decode plan must be left empty.
    if (cols.layout) {
      EXPECT_FALSE(cols.decode) << q << ": a layout needs no decode plan";
    }
    return cols.layout;
  }
};

TEST_F(CellLayouts, WhatThePlannerRecords) {
  // Positions in a layout are record slots, not table columns. The key id has no slot, so x is
  // slot 0, s is 1, y is 2 and d is 3.
  const sql::TableSchema t = table(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT, y REAL, d INTEGER DEFAULT 3,"
      " v INTEGER GENERATED ALWAYS AS (x * 2) VIRTUAL)",
      "t");
  auto l = layout_of(t, "SELECT id, x FROM t");
  ASSERT_TRUE(l && l->fixed);
  EXPECT_TRUE(l->in_order);
  EXPECT_TRUE(l->key_needed);
  EXPECT_TRUE(l->key_is_integer);
  // The count takes in the key as well as the cells: id and x make 2, while cell_positions below
  // lists x alone.
  EXPECT_EQ(l->needed_count, 2);
  EXPECT_EQ(l->cell_positions, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(l->fixed->cells.size(), 1u);
  // Offsets count from the end of the header and null mask, so the first cell is at 0 although
  // header_len is not zero.
  EXPECT_EQ(l->fixed->cells[0].offset, 0u);
  EXPECT_EQ(l->fixed->cells[0].tag, 4);  // INTEGER
  EXPECT_TRUE(l->fixed->cells[0].fixed);
  const std::size_t slots = t.physical_columns.size();
  // The expected header is the slot count with the top bit set. It is compared as one number, so a
  // record holding fewer slots than the table has now does not match it.
  EXPECT_EQ(l->fixed->header, static_cast<std::uint16_t>(slots | 0x8000));
  ASSERT_EQ(l->fixed->null_mask.size(), (slots + 7) / 8);
  EXPECT_EQ(l->fixed->null_mask[0], 0x01);
  EXPECT_EQ(l->fixed->header_len, 2 + (slots + 7) / 8);

  l = layout_of(t, "SELECT id, s FROM t");  // the last needed cell may have variable width
  ASSERT_TRUE(l && l->fixed);
  EXPECT_FALSE(l->fixed->cells[0].fixed);
  // s starts behind x, whose INTEGER cell takes 9 bytes. The offset is known because everything
  // before s has a fixed width; the width of s itself does not matter.
  EXPECT_EQ(l->fixed->cells[0].offset, 9u);
  // The mask covers slots 0 and 1 although x is not selected: offset 9 for s holds only while the
  // x cell is present, so a NULL x has to be noticed too.
  EXPECT_EQ(l->fixed->null_mask[0], 0x03);

  l = layout_of(t, "SELECT id, y FROM t");  // s before y has variable width
  ASSERT_TRUE(l);
  // Losing the fixed offsets does not lose the layout. The columns can still be read by walking
  // the cells.
  EXPECT_FALSE(l->fixed);
  EXPECT_TRUE(l->in_order);

  l = layout_of(t, "SELECT x, id FROM t");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->in_order);
  // The key goes to the second output and x to the first, so the outputs no longer follow the
  // order key, then cells.
  EXPECT_EQ(l->key_output, 1);
  EXPECT_EQ(l->cell_outputs, (std::vector<std::uint16_t>{0}));

  l = layout_of(t, "SELECT y, T.X FROM t");  // sorted by physical position, qualifier ignored
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->key_needed);
  EXPECT_EQ(l->cell_positions, (std::vector<std::uint32_t>{0, 2}));
  // Entry i of cell_outputs belongs to entry i of cell_positions: slot 0 (x) goes to output 1 and
  // slot 2 (y) to output 0, which restores the order of the select list.
  EXPECT_EQ(l->cell_outputs, (std::vector<std::uint16_t>{1, 0}));

  // A repeated column, a column with a DEFAULT and a generated column are still column lists, but
  // each keeps the planner from recording a layout.
  for (std::string_view q : {"SELECT x, x FROM t", "SELECT id, d FROM t", "SELECT v, id FROM t"})
    EXPECT_FALSE(layout_of(t, q)) << q;

  const sql::TableSchema pair = table("CREATE TABLE p (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a, b))", "p");
  EXPECT_FALSE(layout_of(pair, "SELECT c, a FROM p")) << "two-column key";

  const sql::TableSchema keyed = table("CREATE TABLE k (name TEXT PRIMARY KEY, n INTEGER)", "k");
  // A single TEXT key still gets a layout; the flag just tells the reader not to take the key for
  // an INTEGER.
  l = layout_of(keyed, "SELECT n, name FROM k");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->key_is_integer);
}

// Rows of every fixed kind, NULLs, a row older than its last columns, a
// cell stored with another type than its column's, and long values.
TEST_F(CellLayouts, ReadsWhatTheGeneralDecoderReads) {
  const sql::TableSchema t = table(
      "CREATE TABLE w (id INTEGER PRIMARY KEY, b BOOLEAN, i INTEGER, r REAL, dt DATE, ts TIMESTAMP,"
      " iv INTERVAL, s TEXT, tm TIME, bl BLOB)",
      "w");
  // 5000 bytes here and the 300-byte blob below are lengths that do not fit in one byte.
  const std::string long_text(5000, 'q');
  const auto row = [](std::vector<Value> v) { return v; };
  const std::vector<std::vector<Value>> rows = {
      row({Value::integer(1), Value::boolean(true), Value::integer(-7), Value::real(2.5), Value::date(19000),
           Value::timestamp(1'700'000'000'000'000), Value::interval(1, 2, 3), Value::text("hello"),
           Value::time(3600), Value::blob(std::string_view("\x01\x02"))}),
      row({Value::integer(2), Value::null(), Value::integer(9), Value::null(), Value::date(1), Value::timestamp(0),
           Value::interval(0, 0, 0), Value::null(), Value::null(), Value::null()}),
      row({Value::integer(3), Value::boolean(false), Value::integer(INT64_MIN), Value::real(-0.0), Value::date(-5),
           Value::timestamp(-1), Value::interval(-1, -1, -1), Value::text(long_text), Value::time(0),
           Value::blob(std::string_view(std::string(300, 0x7f)))}),
      // another type than the column's in slot 1 (a REAL where INTEGER is expected)
      row({Value::integer(4), Value::boolean(true), Value::real(1.25), Value::real(4.0), Value::date(2),
           Value::timestamp(5), Value::interval(0, 1, 0), Value::text("x"), Value::time(1), Value::blob(std::string_view())}),
  };
  {
    // The block ends the write transaction before the read transaction is opened below.
    storage::WriteTxn w = begin_write();
    write_table_rows(w, t, {rows[0], rows[1], rows[2], rows[3]});
    // A row written when the table had only its first three record columns.
    write_table_rows(w, t, {row({Value::integer(5), Value::boolean(true), Value::integer(8), Value::real(1.0),
                                 Value::null(), Value::null(), Value::null(), Value::null(), Value::null(),
                                 Value::null()})},
                     3);
    ASSERT_TRUE(w.commit().ok());
  }
  const eval::ColumnScope scope = eval::build_column_scope(t.columns);
  // Numbers are table columns, with 0 the key. The lists cover the key alone, cells without the
  // key, outputs out of order, and columns 7 to 9, which the three-column row does not store.
  const std::vector<std::vector<std::uint16_t>> lists = {
      {0, 1, 2, 3}, {2}, {0, 6}, {3, 0, 1}, {7, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7}, {5, 4}, {0},
  };
  storage::ReadTxn r = db_->begin_read();
  std::size_t seen = 0;
  // The callback returns a value, so the ASSERT macros, which return nothing, cannot be used in
  // it. Failures are recorded with EXPECT and the list is skipped by hand.
  auto walked = r.walk_entries(t.name, [&](ByteView key, ByteView record) -> storage::ScanStep {
    ++seen;
    auto full = decode_row_values(t, scope, key, record, nullptr);
    EXPECT_TRUE(full.ok());
    for (const auto& list : lists) {
      const std::optional<sql::CellLayout> layout = build_cell_layout_for(t, list);
      EXPECT_TRUE(layout.has_value());
      if (!layout || !full.ok()) continue;
      // Filled with a marker text, so an output the reader forgets to write shows up as a mismatch
      // instead of passing for a NULL.
      std::vector<Value> out(list.size(), Value::text("untouched"));
      auto read = sql::read_layout_cells(*layout, key, record, out);
      EXPECT_TRUE(read.ok()) << read.error().message();
      if (!read.ok()) continue;
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The decoder's row is indexed by table column, the layout's output by position in the
        // list.
        const Value& want = (*full)[list[i]];
        // The tag is checked on its own so that the REAL 1.25 stored in the INTEGER column must
        // come back as a REAL.
        EXPECT_EQ(out[i].tag(), want.tag()) << "row " << seen << " column " << list[i];
        EXPECT_TRUE(out[i].identical(want)) << "row " << seen << " column " << list[i];
      }
    }
    return storage::ScanStep::Continue;
  });
  ASSERT_TRUE(walked.ok());
  // Without this count, a walk that visits no rows would pass with nothing compared.
  EXPECT_EQ(seen, 5u);
}

// The borrowed read: JSONB and TSVECTOR cells view the record, every other
// cell is what the owned read gives; a copy of a viewed value owns its
// bytes and outlives the record, a move keeps the view.
TEST_F(CellLayouts, BorrowedReadsViewDocumentCellsAndCopiesOwnThem) {
  const sql::TableSchema t =
      table("CREATE TABLE b (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, j JSONB, v TSVECTOR)", "b");
  const std::string long_doc(300, 'j'), long_vec(40, 'v');
  // These rows leave out the key, so rows[r][2] is table column 3 (j) and rows[r][3] is column 4
  // (v).
  const std::vector<std::vector<Value>> rows = {
      {Value::integer(7), Value::text("seven"), Value::jsonb(long_doc), Value::tsvector(long_vec)},
      {Value::integer(8), Value::text(std::string(100, 's')), Value::jsonb("short"), Value::tsvector("")},
      {Value::null(), Value::null(), Value::null(), Value::tsvector(long_vec)},
  };
  const std::vector<std::vector<std::uint16_t>> lists = {{0, 1, 4}, {4, 3, 2, 0}, {3}, {1, 4}};
  sql::ByteBuffer key;
  sql::encode_key_value(Value::integer(1), key);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    sql::ByteBuffer record;
    sql::encode_row_record(rows[r], record);
    for (const auto& list : lists) {
      const std::optional<sql::CellLayout> layout = build_cell_layout_for(t, list);
      ASSERT_TRUE(layout.has_value());
      std::vector<Value> owned(list.size()), viewed(list.size(), Value::text("untouched"));
      ASSERT_TRUE(sql::read_layout_cells(*layout, key, record, owned).ok());
      ASSERT_TRUE(sql::read_layout_cells_borrowed(*layout, key, record, viewed).ok());
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Decided by the value's tag and not by the column, so a NULL in j counts as no document
        // and must not be borrowed.
        const bool document = viewed[i].is(sql::ValueTag::Jsonb) || viewed[i].is(sql::ValueTag::TsVector);
        EXPECT_TRUE(viewed[i].identical(owned[i])) << "row " << r << " column " << list[i];
        EXPECT_EQ(viewed[i].is_borrowed(), document) << "row " << r << " column " << list[i];
        EXPECT_FALSE(owned[i].is_borrowed());
        if (!document) continue;
        const std::string_view bytes = viewed[i].as_bytes();
        // The end may equal the record's end, since v is the last cell of the record.
        EXPECT_TRUE(bytes.data() >= reinterpret_cast<const char*>(record.data()) &&
                    bytes.data() + bytes.size() <= reinterpret_cast<const char*>(record.data() + record.size()))
            << "a viewed cell points into the record";
      }
    }
    // Copies (construction, assignment, into an array) own their bytes: the
    // record is overwritten after they are made.
    const std::optional<sql::CellLayout> docs = build_cell_layout_for(t, std::vector<std::uint16_t>{3, 4});
    ASSERT_TRUE(docs.has_value());
    std::vector<Value> viewed(2);
    ASSERT_TRUE(sql::read_layout_cells_borrowed(*docs, key, record, viewed).ok());
    const Value copied(viewed[0]);
    Value assigned = Value::integer(1);
    assigned = viewed[1];
    const Value array = Value::array(std::span<const Value>(viewed));
    Value made_owned = viewed[0];
    // The move comes after the assignment and the array above, which still need viewed[1]. No row
    // has a NULL in v, so the moved value is expected to be a view each time.
    Value moved(std::move(viewed[1]));
    EXPECT_EQ(moved.is_borrowed(), !rows[r][3].is_null());
    Value in_place = std::move(moved);
    in_place.to_owned();
    EXPECT_FALSE(copied.is_borrowed() || assigned.is_borrowed() || made_owned.is_borrowed() ||
                 in_place.is_borrowed());
    // Filling keeps the buffer's size and memory, so a value that still viewed the record would
    // read 0xEE bytes and fail the comparisons below.
    std::fill(record.begin(), record.end(), std::uint8_t{0xEE});
    EXPECT_TRUE(copied.identical(rows[r][2]));
    EXPECT_TRUE(assigned.identical(rows[r][3]));
    EXPECT_TRUE(in_place.identical(rows[r][3]));
    ASSERT_EQ(array.as_array().size(), 2u);
    EXPECT_TRUE(array.as_array()[0].identical(rows[r][2]));
    EXPECT_TRUE(array.as_array()[1].identical(rows[r][3]));
    EXPECT_FALSE(array.as_array()[0].is_borrowed());
  }
}

TEST_F(CellLayouts, DamagedRecordsFailAsTheDecoderFails) {
  const sql::TableSchema t = table("CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)", "d");
  sql::ByteBuffer key;
  sql::encode_key_value(Value::integer(1), key);
  sql::ByteBuffer good;
  sql::encode_row_record(std::vector<Value>{Value::integer(5), Value::text("abcdef")}, good);
  const std::optional<sql::CellLayout> layout = build_cell_layout_for(t, std::vector<std::uint16_t>{0, 2, 1});
  // The fixed offsets must exist here, so that the damaged records are tried on a layout that has
  // the shortcut.
  ASSERT_TRUE(layout && layout->fixed);
  const eval::ColumnScope scope = eval::build_column_scope(t.columns);
  // The good record has 3 bytes of header and mask, 9 for a, then s. The cases are one byte of a
  // two-byte header; a header of 0x8009, nine slots, without its two mask bytes; text that lost
  // its last 2 bytes; and 15 bytes, which end 3 bytes into the cell of s.
  const std::vector<std::pair<sql::ByteBuffer, std::string>> cases = {
      {sql::ByteBuffer{0x02}, "invalid value: row data too short"},
      {sql::ByteBuffer{0x09, 0x80}, "invalid value: truncated null bitmap"},
      {sql::ByteBuffer(good.begin(), good.end() - 2), "invalid value: truncated column value"},
      {sql::ByteBuffer(good.begin(), good.begin() + 15), "invalid value: truncated column data"},
  };
  for (const auto& [record, message] : cases) {
    std::vector<Value> out(3);
    auto read = sql::read_layout_cells(*layout, key, record, out);
    ASSERT_FALSE(read.ok()) << message;
    EXPECT_EQ(read.error().message(), message);
    auto full = decode_row_values(t, scope, key, record, nullptr);
    ASSERT_FALSE(full.ok()) << message;
    EXPECT_EQ(full.error().message(), message);
  }
}

}  // namespace
}  // namespace viduvurar::plan::testing
