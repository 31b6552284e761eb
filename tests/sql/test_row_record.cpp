/*
 * Pins the byte layout of stored rows and the operations that edit them. A record is a header, a
 * null bitmap and the cells of its non-NULL columns; the tests check its exact bytes, its reading
 * and the messages for damaged input. Replacing a column, patching a cell in place and filling an
 * INSERT template are then measured against one reference: encoding the changed row from scratch.
 * Cell offsets are worked out by hand in one test and found by walking the record in another, so
 * both follow any layout change.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "sql/encoding/row_record.hpp"
#include "value_samples.hpp"

namespace viduvurar::sql {
namespace {

using testing::hex;
using testing::unhex;

ByteBuffer encode(std::span<const Value> values) {
  ByteBuffer out;
  encode_row_record(values, out);
  return out;
}

// The index stays below the header's count, so the optional holds a column and can be
// dereferenced; a NULL column is a present value, not an empty optional. A damaged record is not
// handled here, as value() expects success.
std::vector<Value> decode_all(ByteView record) {
  std::vector<Value> out;
  const RecordHeader h = read_record_header(record).value();
  for (std::size_t i = 0; i < h.count; ++i) {
    const auto ref = decode_column_at(record, i).value();
    out.push_back(to_owned_value(*ref).value());
  }
  return out;
}

TEST(RowRecord, ExactBytes) {
  // 04 80 is the little-endian word 0x8004: 4 columns plus the compact flag in the top bit. Bitmap
  // 02 marks position 1 as NULL, and that column has no cell. Fixed-width cells are a tag and the
  // payload, while text has a four-byte length between them, giving 3 + 9 + 7 + 2 = 21 bytes.
  const std::vector<Value> row{Value::integer(7), Value(), Value::text("hi"), Value::boolean(true)};
  EXPECT_EQ(hex(encode(row)), "04 80 02 04 07 00 00 00 00 00 00 00 02 02 00 00 00 68 69 03 01");
  EXPECT_EQ(encode(row).size(), 21u);
  EXPECT_EQ(hex(encode({})), "00 80");
  const std::vector<Value> nulls(9);
  EXPECT_EQ(hex(encode(nulls)), "09 80 FF 01");  // header and bitmap only
  ByteBuffer cell;
  // The payload length 0F counts the four-byte element count, the integer's marker, tag and 8
  // bytes, and the FF of the NULL: 4 + 10 + 1 = 15.
  encode_column_cell(Value::array(std::vector<Value>{Value::integer(1), Value()}), cell);
  EXPECT_EQ(hex(cell), "0E 0F 00 00 00 02 00 00 00 00 04 01 00 00 00 00 00 00 00 FF");
}

TEST(RowRecord, RandomRowsRoundTrip) {
  testing::ValueGen gen(3);
  for (int i = 0; i < 2000; ++i) {
    // Rows run from empty to 19 columns, so the null bitmap takes from zero to three bytes.
    std::vector<Value> row(gen.pick(20));
    for (Value& v : row) v = gen.pick(4) == 0 ? Value() : gen.any();
    const ByteBuffer rec = encode(row);
    const std::vector<Value> back = decode_all(rec);
    ASSERT_EQ(back.size(), row.size());
    for (std::size_t j = 0; j < row.size(); ++j) {
      ASSERT_TRUE(back[j].identical(row[j]))
          << debug_string(row[j]) << " came back as " << debug_string(back[j]);
    }
    EXPECT_FALSE(decode_column_at(rec, row.size()).value().has_value());  // absent, not NULL
  }
}

TEST(RowRecord, ReadersAcceptNonCompactRecordsAndRefuseDamage) {
  // Without the compact flag every cell has a length; an INTEGER of length 8 decodes.
  const auto loose = unhex("01 00 00 04 08 00 00 00 2A 00 00 00 00 00 00 00");
  EXPECT_EQ(to_owned_value(*decode_column_at(loose, 0).value()).value().as_int(), 42);
  struct Case {
    const char* record;
    std::size_t position;
    const char* message;
  };
  // Reading a later position means stepping over the earlier cells, so the two rows with position
  // 1 fail on damage in column 0: an INTEGER with 1 of its 8 bytes, and a TEXT with 2 of its 4
  // length bytes. In 09 80 00 nine columns need a second bitmap byte.
  const Case cases[] = {
      {"01", 0, "row data too short"},
      {"09 80 00", 0, "truncated null bitmap"},
      {"01 00 00 04 04 00 00 00 2A 00 00 00", 0, "invalid fixed-width column length"},
      {"01 80 00 02 02 00 00 00 FF FE", 0, "invalid UTF-8 in column"},
      {"01 80 00 0A 01 00 00 00 FF", 0, "invalid UTF-8 in JSON column"},
      {"01 80 00 10 00 00 00 00", 0, "unknown column type tag: 16"},
      {"01 80 00 00 00 00 00 00", 0, "unknown column type tag: 0"},
      {"02 80 00 04 01", 1, "truncated column value"},
      {"02 80 00 02 01 00", 1, "truncated column data"},
      {"01 80 00 02 05 00 00 00 61", 0, "truncated column value"},
  };
  // A failure may surface while the cell is located or when its value is made owned, and either is
  // accepted. If neither step fails, the message stays empty and the comparison below reports the
  // case.
  for (const Case& c : cases) {
    const auto record = unhex(c.record);
    auto r = decode_column_at(record, c.position);
    std::string message;
    if (!r.ok()) {
      message = r.error().message();
    } else if (r->has_value()) {
      auto owned = to_owned_value(**r);
      if (!owned.ok()) message = owned.error().message();
    }
    EXPECT_EQ(message, std::string("invalid value: ") + c.message) << c.record;
  }
}

TEST(RowRecord, ArrayAndVectorPayloadFailures) {
  struct Case {
    const char* payload;
    bool vector;
    const char* message;
  };
  // An array payload is a four-byte count, then for each element a marker, 00 before a tagged
  // value or FF for NULL. A vector has a two-byte count and four bytes per float, so 02 00
  // followed by one float is 4 bytes short.
  const Case cases[] = {
      {"02 00 00", false, "truncated array length"},
      {"05 00 00 00 FF", false, "truncated array elements"},
      {"03 00 00 00 00 04 01 00 00 00 00 00 00 00 FF", false,
       "truncated array elements"},  // count 3, holds 2
      {"01 00 00 00 00", false, "truncated array element"},
      {"01 00 00 00 00 04 01", false, "truncated fixed-width array element"},
      {"01 00 00 00 00 02 01 00", false, "truncated array element length"},
      {"01 00 00 00 00 02 05 00 00 00 61", false, "truncated variable-width array element"},
      {"01 00 00 00 07", false, "invalid array element marker"},
      {"01", true, "truncated vector"},
      {"02 00 00 00 80 3F", true, "truncated vector payload"},
  };
  for (const Case& c : cases) {
    const auto p = unhex(c.payload);
    const auto r = c.vector ? decode_vector_cell(p) : decode_array_cell(p);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.message) << c.payload;
  }
}

TEST(RowRecord, ReplaceColumn) {
  // Replacing position 9 of a 3-position record with bitmap 00.
  const ByteBuffer three =
      encode(std::vector<Value>{Value::integer(1), Value::integer(2), Value::integer(3)});
  ByteBuffer out;
  ASSERT_TRUE(replace_row_column(three, 9, Value::integer(9), out).ok());
  // Writing position 9 grows the record to 10 columns. The new bitmap bits start as 1, so
  // positions 3 to 8 read as NULL, and clearing bit 9 turns the second byte into FD. Its unused
  // high bits stay set.
  EXPECT_EQ(hex(ByteBuffer(out.begin(), out.begin() + 4)), "0A 80 F8 FD");
  std::vector<Value> expected{Value::integer(1), Value::integer(2), Value::integer(3)};
  expected.resize(10);
  expected[9] = Value::integer(9);
  // A fresh encode leaves the unused bits at 0 and has 01 where the replacement has FD, so the
  // expected text is adjusted at hex offsets 6 and 9, the two bitmap bytes.
  EXPECT_EQ(hex(out), hex(encode(expected)).replace(6, 2, "F8").replace(9, 2, "FD"));
  // In place of an existing cell, NULL or not, the result is a fresh encode.
  const std::vector<Value> row{Value::integer(7), Value(), Value::text("hi"), Value::boolean(true)};
  const ByteBuffer rec = encode(row);
  for (std::size_t i = 0; i < row.size(); ++i) {
    for (const Value& v : {Value(), Value::text("a longer text value"), Value::real(2.5)}) {
      std::vector<Value> want = row;
      want[i] = v;
      ASSERT_TRUE(replace_row_column(rec, i, v, out).ok());
      EXPECT_EQ(hex(out), hex(encode(want))) << i << " " << debug_string(v);
    }
  }
  // A record without the compact flag comes out compact.
  const auto loose = unhex("02 00 00 04 08 00 00 00 2A 00 00 00 00 00 00 00 03 01 00 00 00 01");
  ASSERT_TRUE(replace_row_column(loose, 1, Value::boolean(false), out).ok());
  EXPECT_EQ(hex(out), hex(encode(std::vector<Value>{Value::integer(42), Value::boolean(false)})));
  // Without the compact flag a fixed-width cell of another length cannot be
  // rewritten compact (its later cells would shift); it is refused, whichever
  // position is replaced, as the readers refuse it.
  const auto short_int = unhex("03 00 00 04 04 00 00 00 2A 00 00 00 02 02 00 00 00 68 69 03 01 00 00 00 01");
  // Position 5 lies past the 3 columns and is refused as well, because appending still copies the
  // damaged cell.
  for (std::size_t i : {1, 2, 5}) {
    EXPECT_EQ(replace_row_column(short_int, i, Value::integer(1), out).error().message(),
              "invalid value: invalid fixed-width column length")
        << i;
  }
  EXPECT_TRUE(replace_row_column(short_int, 0, Value::integer(1), out).ok());  // the damaged cell itself goes
  // Position 32767 would need 32768 columns, more than the 15 count bits beside the compact flag
  // can hold.
  EXPECT_EQ(replace_row_column(rec, 32767, Value(), out).error().message(),
            "invalid value: encoded row column index must be less than 32767");
}

// Over random rows of every kind: replacing one position, and patching a
// cell in place when the patch is accepted, give the bytes of a fresh encode
// of the changed row; a refused patch leaves the record as it was.
TEST(RowRecord, RandomReplaceAndPatchMatchAFreshEncode) {
  testing::ValueGen gen(17);
  int patched = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::vector<Value> row(1 + gen.pick(12));
    for (Value& v : row) v = gen.pick(4) == 0 ? Value() : gen.any();
    const ByteBuffer rec = encode(row);
    const std::size_t i = gen.pick(row.size());
    // Half of the new values keep the kind of the old cell, which gives the in-place patch a fair
    // chance of fitting.
    const Value v = gen.pick(2) ? gen.of(row[i].tag()) : (gen.pick(5) == 0 ? Value() : gen.any());
    std::vector<Value> want = row;
    want[i] = v;

    ByteBuffer out;
    ASSERT_TRUE(replace_row_column(rec, i, v, out).ok());
    ASSERT_EQ(hex(out), hex(encode(want))) << i << " " << debug_string(v);

    // A NULL column has no cell bytes, so there is nothing to patch.
    if (row[i].is_null()) continue;
    const RecordHeader h = read_record_header(rec).value();
    std::size_t pos = h.cells_offset;
    // NULL columns are stepped over without moving pos, since they take no space among the cells;
    // reading one as a cell would land on the next column's bytes.
    for (std::size_t p = 0; p < i; ++p) {
      if (!row[p].is_null()) pos = read_column_cell(rec, pos, true).value().next;
    }
    const Cell cell = read_column_cell(rec, pos, true).value();
    ByteBuffer copy = rec;
    const bool ok = patch_cell_in_place(copy, {pos, cell.payload_offset, cell.next}, true, v);
    patched += ok;
    ASSERT_EQ(hex(copy), hex(ok ? encode(want) : rec)) << i << " " << debug_string(v);
  }
  // Makes sure that the accepted branch was really exercised, as a patch that refused everything
  // would also pass the comparison above.
  EXPECT_GT(patched, 300);
}

TEST(RowRecord, PatchInPlaceAndInsertTemplateMatchAFreshEncode) {
  const std::vector<Value> row{Value::integer(7), Value(), Value::text("ab"), Value::boolean(true)};
  ByteBuffer rec = encode(row);
  // Cell locations of positions 0 (INTEGER) and 2 (TEXT).
  const CellLocation int_cell{3, 4, 12}, text_cell{12, 17, 19};
  struct Case {
    CellLocation cell;
    std::size_t position;
    Value value;
    bool patched;
  };
  // A patch must keep the cell's size and layout. A REAL fits over an INTEGER because both have 8
  // payload bytes, but an 8-byte TEXT does not, as it needs a length field. NULL is refused
  // because it would remove the cell and change the bitmap.
  const Case cases[] = {
      {int_cell, 0, Value::integer(-99), true},      {int_cell, 0, Value::real(1.5), true},
      {int_cell, 0, Value::text("12345678"), false},  // variable cell over a fixed one
      {text_cell, 2, Value::text("cd"), true},       {text_cell, 2, Value::text("abc"), false},
      {text_cell, 2, Value::integer(1), false},      {text_cell, 2, Value(), false},
  };
  for (const Case& c : cases) {
    ByteBuffer copy = rec;
    EXPECT_EQ(patch_cell_in_place(copy, c.cell, true, c.value), c.patched) << debug_string(c.value);
    std::vector<Value> want = row;
    if (c.patched) want[c.position] = c.value;
    EXPECT_EQ(hex(copy), hex(encode(want)));
  }

  // The INSERT template of (?, NULL, 'ab', TRUE) with the INTEGER slot at offset 4.
  const RowTemplate tmpl{
      encode(std::vector<Value>{Value::integer(0), Value(), Value::text("ab"), Value::boolean(true)}),
      {{0, 4}}};
  ByteBuffer out;
  ASSERT_TRUE(encode_insert_row(tmpl, row, out).ok());
  EXPECT_EQ(hex(out), hex(rec));
  const std::vector<Value> with_null{Value(), Value(), Value::text("x"), Value()};
  ASSERT_TRUE(encode_insert_row(tmpl, with_null, out).ok());  // falls back to the full encoding
  EXPECT_EQ(hex(out), hex(encode(with_null)));
  // A slot is bound to its kind: the text 7 is not converted to an integer but refused.
  const std::vector<Value> with_text{Value::text("7"), Value(), Value::text("ab"), Value::boolean(true)};
  EXPECT_EQ(encode_insert_row(tmpl, with_text, out).error().message(),
            "type mismatch: expected Integer, got TEXT");
  const std::vector<Value> too_wide(32768, Value::integer(1));
  EXPECT_EQ(encode_insert_row(tmpl, too_wide, out).error().message(),
            "invalid value: encoded row exceeds 32767 physical columns");
}

}  // namespace
}  // namespace viduvurar::sql
