/*
 * Checks that stored rows come back as values, from a key and a record encoded in the test itself.
 * The decoders pick chosen positions out of a record, fill slots of an existing row, or rebuild a
 * whole row from key and record. A direct row shape may use a fixed layout as a shortcut, and its
 * result must equal that of the general decoder. Two further tests cover generated columns
 * computed without the expression evaluator and the marking of the columns an expression needs.
 */
#include <gtest/gtest.h>

#include <limits>

#include "hex.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {
namespace {

ByteBuffer record_of(std::vector<Value> values) {
  ByteBuffer out;
  encode_row_record(values, out);
  return out;
}

ByteBuffer key_of(std::vector<Value> values) { return encode_key_value_new(values); }

TEST(DecodeRecord, SelectedPositionsInOnePass) {
  const ByteBuffer rec = record_of({Value::integer(1), Value(), Value::text("three"), Value::real(4.5)});
  // The record holds four values, so position 7 does not exist in it and reads as NULL.
  const std::vector<std::uint32_t> positions{1, 3, 7};
  const auto cols = decode_record_columns(rec, positions);
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_TRUE((*cols)[0].is_null());
  EXPECT_EQ((*cols)[1].as_real(), 4.5);
  EXPECT_TRUE((*cols)[2].is_null());  // past the stored count

  // The row starts with 9 in each slot so that a cell written as NULL can be told from one left
  // alone. Position wanted[i] goes to slot slots[i]: 1 to slot 0 and 2 to slot 1.
  std::vector<Value> row{Value::integer(9), Value::integer(9), Value::integer(9)};
  const std::vector<std::uint32_t> wanted{1, 2, 5}, slots{0, 1, 2};
  ASSERT_TRUE(decode_record_cells(rec, wanted, slots, row).ok());
  EXPECT_TRUE(row[0].is_null());
  EXPECT_EQ(row[1].as_text(), "three");
  EXPECT_EQ(row[2].as_int(), 9);  // untouched: the record predates position 5

  // A single byte cannot hold the record header, and the decoder must report that before it looks
  // for any position.
  EXPECT_EQ(decode_record_columns(testing::unhex("01"), positions).error().message(),
            "invalid value: row data too short");
}

TEST(DecodeRecord, FilteredRowFromKeyAndRecord) {
  // The key column lands in row slot 2, and record positions 0 and 1 land in slots 0 and 1. The
  // key holds a second value that the plan does not ask for, so decoding must stop after the
  // first.
  DecodePlan plan{{2}, {0, 1}, {0, 1}, false};
  const ByteBuffer key = key_of({Value::integer(77), Value::text("rest of the key")});
  const ByteBuffer rec = record_of({Value::text("a"), Value::boolean(false)});
  std::vector<Value> row(3);
  ASSERT_TRUE(decode_filtered_row(plan, key, rec, row).ok());
  EXPECT_EQ(row[2].as_int(), 77);
  EXPECT_EQ(row[0].as_text(), "a");
  EXPECT_FALSE(row[1].as_bool());
  EXPECT_EQ(decode_filtered_row(plan, testing::unhex("04 89"), rec, row).error().message(),
            "invalid value: invalid integer width");
  // A failed decode leaves the row empty, so its three cells have to be allocated again before the
  // vector is reused.
  EXPECT_TRUE(row.empty());
}

// An empty result tells the caller to evaluate the expression in the usual way. A result that is
// present is final, even when it holds an error.
TEST(DecodeRecord, CompiledGeneratedColumns) {
  // The first value is 2^62, so doubling it gives 2^63, one more than the largest INTEGER.
  const std::vector<Value> row{Value::integer(4611686018427387904), Value(), Value::integer(3),
                               Value::real(1.0)};
  const GeneratedForm twice_plus_one{GeneratedForm::Kind::ScaleOffset, 0, 0, 2, 1};
  EXPECT_TRUE(eval_generated_compiled(twice_plus_one, row)->error().is(SqlError::Kind::IntegerOverflow));
  EXPECT_FALSE(
      eval_generated_compiled({GeneratedForm::Kind::ScaleOffset, 1, 0, 2, 1}, row));  // NULL: evaluate
  // Column 2 holds 3, and 3 * -5 + 1 is -14.
  EXPECT_EQ(eval_generated_compiled({GeneratedForm::Kind::ScaleOffset, 2, 0, -5, 1}, row)->value().as_int(),
            -14);
  // Both operands may name the same column: 3 + 3 is 6.
  EXPECT_EQ(eval_generated_compiled({GeneratedForm::Kind::Sum, 2, 2, 0, 0}, row)->value().as_int(), 6);
  EXPECT_FALSE(eval_generated_compiled({GeneratedForm::Kind::Sum, 2, 3, 0, 0}, row));  // REAL: evaluate
  const std::vector<Value> big{Value::integer(std::numeric_limits<std::int64_t>::max()), Value::integer(1)};
  EXPECT_TRUE(eval_generated_compiled({GeneratedForm::Kind::Sum, 0, 1, 0, 0}, big)
                  ->error()
                  .is(SqlError::Kind::IntegerOverflow));
  // A form without a recognised kind must never produce a value.
  EXPECT_FALSE(eval_generated_compiled({}, row));
}

TEST(DecodeRecord, DirectShapeWithAndWithoutTheFixedLayout) {
  // Rows (id INTEGER key, a INTEGER, b TEXT): the layout expects a and b non-NULL.
  DirectRowShape shape;
  shape.width = 3;
  shape.key_first = true;
  shape.integer_key = true;
  // Slot 0 belongs to the key, so record positions 0 and 1 shift to slots 1 and 2.
  shape.positions = {0, 1};
  shape.slots = {1, 2};
  shape.layout = FixedCellLayout{0x8002, {0x03}, 3, {{0, 4, false, 8, 1}, {9, 2, true, 0, 2}}};
  const ByteBuffer key = key_of({Value::integer(5)});
  // The same row is reused for each record, so a cell left over from the previous pass would show
  // up as a mismatch.
  std::vector<Value> row;
  for (const auto& rec :
       {record_of({Value::integer(10), Value::text("x")}),  // the expected shape
        record_of({Value::real(10.5), Value::text("x")}),   // a tag mismatch abandons the layout
        record_of({Value(), Value::text("x")}),             // a NULL the mask refuses
        record_of({Value::integer(10)})}) {                 // an older, shorter record
    ASSERT_TRUE(decode_direct_row(shape, key, rec, row).ok());
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0].as_int(), 5);
    // The general decoder supplies the expected cells. The shortcut may therefore change the speed
    // but not the result, including NULL for the column the short record lacks.
    const auto expected = decode_record_columns(rec, shape.positions).value();
    EXPECT_TRUE(row[1].identical(expected[0])) << debug_string(row[1]);
    EXPECT_TRUE(row[2].identical(expected[1])) << debug_string(row[2]);
  }
  // The shape declares an integer key, so a text key and an empty key are both refused, with the
  // same message.
  EXPECT_EQ(decode_direct_row(shape, key_of({Value::text("k")}), record_of({}), row).error().message(),
            "invalid value: not an integer key");
  EXPECT_EQ(decode_direct_row(shape, {}, record_of({}), row).error().message(),
            "invalid value: not an integer key");
}

Expr expr_of(std::string_view sql) {
  auto parsed = parse_expr_text(sql, parser::Dialect::Reduvez);
  EXPECT_TRUE(parsed.ok()) << sql;
  auto translated = translate_expr(*parsed);
  EXPECT_TRUE(translated.ok()) << sql << ": " << translated.error().message();
  return std::move(*translated);
}

TEST(CollectColumnRefs, MarksTheLayoutColumnsAnExpressionNames) {
  std::vector<ColumnDef> layout;
  // The names mix qualified and bare columns, with y present under two qualifiers, so that exact
  // matches, suffix matches and the first match rule can be told apart.
  for (const char* name : {"a.x", "x", "t.y", "u.y", "c.zz", "b.z", "v"}) {
    ColumnDef column;
    column.name = name;
    layout.push_back(std::move(column));
  }
  struct Case {
    const char* sql;
    std::vector<std::size_t> marked;
  };
  // A qualified name matches exactly or falls back to a bare column: w.v finds v, but w.y finds
  // nothing, because both y columns are qualified. A bare name takes the first match, so y marks
  // t.y and not u.y. The operand to the left of IN (SELECT ...) is outside the subquery and is
  // still marked.
  const Case cases[] = {
      {"x", {0}},    // the first column named x or ending in .x
      {"t.x", {1}},  // no column t.x: the one column named exactly x
      {"t.y", {2}},
      {"u.y", {3}},
      {"w.y", {}},  // no w.y, and no column named exactly y
      {"y", {2}},
      {"z", {5}},  // c.zz does not end in .z
      {"v", {6}},
      {"w.v", {6}},
      {"q", {}},
      {"1 + $1", {}},
      {"z + 1 > (SELECT zz FROM s WHERE y = 1)", {5}},  // subqueries are not entered
      {"EXISTS (SELECT x FROM s) OR v IN (SELECT y FROM s)", {6}},
      {"CASE x WHEN 1 THEN t.y ELSE CAST(v AS TEXT) END", {0, 2, 6}},
      {"z BETWEEN x AND u.y", {0, 3, 5}},
      {"v LIKE y ESCAPE '!'", {2, 6}},
      {"coalesce(x, v) COLLATE NOCASE", {0, 6}},
      {"x IN (y, z)", {0, 2, 5}},
      {"sum(x) FILTER (WHERE v > 0)", {0, 6}},
      {"rank() OVER (PARTITION BY z ORDER BY u.y)", {3, 5}},
      {"x = ANY(ARRAY[v, 1])", {0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<bool> marked;
    // marked starts out empty, and the call itself sizes it to the layout.
    collect_column_refs(expr_of(c.sql), layout, marked);
    ASSERT_EQ(marked.size(), layout.size());
    // Positions are gathered in ascending order, so the expected lists must be written that way
    // too, whatever the order of names in the SQL.
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < marked.size(); ++i) {
      if (marked[i]) got.push_back(i);
    }
    EXPECT_EQ(got, c.marked);
  }
  std::vector<bool> none;
  collect_column_refs(expr_of("x"), std::span<const ColumnDef>(), none);
  EXPECT_TRUE(none.empty());  // an empty layout marks nothing
}

}  // namespace
}  // namespace viduvurar::sql
