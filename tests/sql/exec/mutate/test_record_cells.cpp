// Cell access and patching on stored row records, the SET-input planners,
// layout normalisation and the key-range test of the update paths.
#include <gtest/gtest.h>

#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::ByteBuffer;
using sql::Value;

// Encodes cells in the order given, so a value's place in the list is the slot number the tests
// use later. No schema takes part, which lets a test build records that are short or have mixed
// types.
ByteBuffer record_of(std::vector<Value> cells) {
  ByteBuffer out;
  sql::encode_row_record(cells, out);
  return out;
}

// Takes the slot count from the record's own header and reads each slot with a new cache, so the
// result shows what the bytes hold and not what an earlier cache remembers. No result is checked
// before its value is taken, so the record must be well formed.
std::vector<Value> decode_all(ByteView record) {
  RecordCellCache cache;
  const sql::RecordHeader h = sql::read_record_header(record).value();
  std::vector<Value> out;
  for (std::size_t i = 0; i < h.count; ++i) out.push_back(read_record_column(cache, record, i).value());
  return out;
}

// Slot 9 of a four-slot record reads as NULL and not as an error. The reader has no schema and so
// cannot supply a column default; normalize_record_layout does that for short records.
TEST(RecordCells, ReadsEverySlotAndNullBeyondTheSlotCount) {
  const ByteBuffer rec = record_of({Value::integer(7), Value::null(), Value::text("abc"), Value::real(1.5)});
  RecordCellCache cache;
  // Out of order on purpose: the cache locates forward and remembers.
  EXPECT_EQ(sql::debug_string(read_record_column(cache, rec, 2).value()), sql::debug_string(Value::text("abc")));
  EXPECT_TRUE(read_record_column(cache, rec, 1).value().is_null());
  EXPECT_EQ(read_record_column(cache, rec, 0).value().as_int(), 7);
  EXPECT_EQ(read_record_cell_value(cache, rec, 3).value().as_real(), 1.5);
  EXPECT_TRUE(read_record_column(cache, rec, 9).value().is_null());
}

// The one-byte record fails on its length, while the two-byte one gets past that check and fails
// at the null bitmap. Each has its own cache, so nothing remembered from the first failure can
// affect the second.
TEST(RecordCells, DamagedHeadersAreNamed) {
  RecordCellCache a;
  const ByteBuffer short_rec = {0x01};
  EXPECT_EQ(read_record_column(a, short_rec, 0).error().message(), "invalid value: row data too short");
  RecordCellCache b;
  const ByteBuffer no_bitmap = {0x10, 0x80};
  EXPECT_EQ(read_record_column(b, no_bitmap, 0).error().message(), "invalid value: truncated null bitmap");
}

TEST(RecordCells, SameSizePatchChangesOnlyThatCell) {
  const ByteBuffer before = record_of({Value::integer(1), Value::text("keep"), Value::integer(3)});
  RecordHandle h = RecordHandle::owned(before);
  ByteBuffer scratch;
  ASSERT_TRUE(patch_record_column(h, 2, Value::integer(99), scratch).ok());
  const ByteBuffer after = h.take_owned();
  ASSERT_EQ(after.size(), before.size());
  // Counting changed bytes shows more than decoding would: at least one byte must differ, or the
  // patch did nothing, and more than 8 would mean that it wrote outside the cell.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
  EXPECT_GT(differing, 0u);
  EXPECT_LE(differing, 8u);  // the payload of one INTEGER cell at most
  const auto cells = decode_all(after);
  EXPECT_EQ(cells[0].as_int(), 1);
  EXPECT_EQ(cells[1].as_text(), "keep");
  EXPECT_EQ(cells[2].as_int(), 99);
}

// Each case starts from a fresh record {1, NULL, 'x'} and forces a new layout, by changing the
// null state of a slot, the length of a text or the number of slots. Position 4 lies past the
// three slots, so the patched record must have at least five.
TEST(RecordCells, SizeChangesReLayTheRecord) {
  struct Case {
    const char* what;
    std::size_t position;
    Value value;
  };
  const std::vector<Case> cases = {
      {"NULL over a value", 0, Value::null()},
      {"a value into a NULL slot", 1, Value::integer(5)},
      {"longer text", 2, Value::text("a much longer text")},
      {"a slot beyond the record", 4, Value::integer(8)},
  };
  for (const Case& c : cases) {
    RecordHandle h = RecordHandle::owned(record_of({Value::integer(1), Value::null(), Value::text("x")}));
    ByteBuffer scratch;
    // Reading the last slot first makes the cache locate cells in the old layout. Without this
    // step a patch that kept stale positions would still pass the read through the same cache
    // below.
    ASSERT_TRUE(read_record_column(h.cache(), h.cbytes(), 2).ok());  // warm the cache
    ASSERT_TRUE(patch_record_column(h, c.position, c.value, scratch).ok()) << c.what;
    const auto cells = decode_all(h.cbytes());
    // Stops here if the record did not grow far enough, because the next line indexes cells by the
    // patched position.
    ASSERT_GT(cells.size(), c.position) << c.what;
    EXPECT_TRUE(cells[c.position].identical(c.value)) << c.what;
    // The cache was reset: later reads see the new layout.
    EXPECT_TRUE(read_record_column(h.cache(), h.cbytes(), c.position).value().identical(c.value)) << c.what;
    if (c.position != 0) {
      EXPECT_EQ(cells[0].as_int(), 1) << c.what;
    }
  }
}

// A handle over borrowed bytes has no buffer of its own to grow, so a patch that needs another
// length is an error, where an owned handle would lay the record out again.
TEST(RecordCells, AWritableViewNeverChangesLength) {
  ByteBuffer bytes = record_of({Value::integer(1), Value::text("ab")});
  const ByteBuffer before = bytes;
  RecordHandle h = RecordHandle::view(std::span<std::uint8_t>(bytes.data(), bytes.size()));
  ByteBuffer scratch;
  auto r = patch_record_column(h, 1, Value::text("longer"), scratch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: fixed-width UPDATE changed the encoded row length");
  // The refusal must come before any byte is written, since the caller's memory would otherwise
  // hold half a patch.
  EXPECT_EQ(bytes, before);
  // The same handle still works after the refusal. Both integers take the same space, and the new
  // value shows up in bytes itself because the view writes through to it.
  ASSERT_TRUE(patch_record_column(h, 0, Value::integer(-4), scratch).ok());
  EXPECT_EQ(decode_all(ByteView(bytes.data(), bytes.size()))[0].as_int(), -4);
}

// False is an answer and not an error: the patch does not fit in place and the caller has to go
// another way. 'abc' to 'xyz' keeps three bytes and is patched; 'xy' is shorter, slot 1 is stored
// as NULL, and slot 7 does not exist.
TEST(RecordCells, TryPatchInPlaceOnlyForSameSizeNonNullCells) {
  ByteBuffer rec = record_of({Value::integer(1), Value::null(), Value::text("abc")});
  std::span<std::uint8_t> s(rec.data(), rec.size());
  EXPECT_TRUE(try_patch_column_in_place(s, 0, Value::integer(2)).value());
  EXPECT_TRUE(try_patch_column_in_place(s, 2, Value::text("xyz")).value());
  EXPECT_FALSE(try_patch_column_in_place(s, 2, Value::text("xy")).value());
  EXPECT_FALSE(try_patch_column_in_place(s, 1, Value::integer(3)).value());
  EXPECT_FALSE(try_patch_column_in_place(s, 0, Value::null()).value());
  EXPECT_FALSE(try_patch_column_in_place(s, 7, Value::integer(3)).value());
  // Reads the record after the four refusals, so the two accepted patches must have survived them.
  const auto cells = decode_all(ByteView(rec.data(), rec.size()));
  EXPECT_EQ(cells[0].as_int(), 2);
  EXPECT_EQ(cells[2].as_text(), "xyz");
}

// NULL passes for a nullable column and otherwise fails with the column's name in the message. The
// REAL 3.0 has an exact integer value and comes back as INTEGER 3.
TEST(RecordCells, CoerceForColumn) {
  sql::ColumnDef nullable;
  nullable.name = "a";
  nullable.data_type = sql::DataType::of(sql::ValueTag::Integer);
  sql::ColumnDef required = nullable;
  required.name = "b";
  required.nullable = false;
  EXPECT_TRUE(coerce_for_column(Value::null(), nullable, false).value().is_null());
  EXPECT_EQ(coerce_for_column(Value::null(), required, false).error().message(), "NOT NULL constraint failed: b");
  EXPECT_EQ(coerce_for_column(Value::real(3.0), nullable, false).value().as_int(), 3);
}

// Skip and Stop differ in what a scan in key order may do next. Below the lower bound later keys
// can still match, so 9 is only skipped; at 20 the upper bound is reached and no later key can
// match. GtEq lets 10 in, and Lt keeps 20 out.
TEST(RecordCells, RangeBoundsOnTheFirstKeyColumn) {
  const std::vector<plan::KeyBound> bounds = {{sql::BinOp::GtEq, Value::integer(10)},
                                              {sql::BinOp::Lt, Value::integer(20)}};
  auto at = [&](std::int64_t k) {
    ByteBuffer key;
    sql::encode_key_value(Value::integer(k), key);
    return check_range_bounds(key, true, 1, bounds).value();
  };
  EXPECT_EQ(at(9), KeyRangeVerdict::Skip);
  EXPECT_EQ(at(10), KeyRangeVerdict::Inside);
  EXPECT_EQ(at(19), KeyRangeVerdict::Inside);
  EXPECT_EQ(at(20), KeyRangeVerdict::Stop);
  // A text key under integer bounds is reported as an error, not treated as a key outside the
  // range.
  ByteBuffer text_key;
  sql::encode_key_value(Value::text("k"), text_key);
  EXPECT_EQ(check_range_bounds(text_key, true, 1, bounds).error().message(), "invalid value: not an integer key");
}

// Names are collected in order of first use and in lower case, so A and c under CASE give a, c. A
// qualified name, a subquery or an aggregate makes the expression not simple.
TEST(RecordCells, SimpleExpressionsCollectTheirColumns) {
  struct Case {
    const char* where;
    bool simple;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a + b * 2", true, {"a", "b"}},
      {"CASE WHEN A > 1 THEN c ELSE 0 END", true, {"a", "c"}},
      {"abs(a) BETWEEN b AND 3", true, {"a", "b"}},
      {"t.a", false, {}},
      {"(SELECT 1)", false, {}},
      {"count(*)", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    const bool simple = collect_column_refs(plan::testing::parse_where(c.where), names);
    EXPECT_EQ(simple, c.simple) << c.where;
    // The names are compared only for simple expressions; after a refusal the list has no defined
    // content here.
    if (c.simple) {
      EXPECT_EQ(names, c.names) << c.where;
    }
  }
}

class RecordPlans : public plan::testing::PlanTest {};

TEST_F(RecordPlans, StoredGeneratedPlansAndSetInputs) {
  const sql::TableSchema t = table(
      "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, "
      "s INTEGER GENERATED ALWAYS AS (a * 3 + 1) STORED, v INTEGER GENERATED ALWAYS AS (a + b) VIRTUAL)",
      "g");
  const std::vector<std::uint16_t> key = {0};
  const std::vector<std::uint16_t> assigned_a = {1};
  // Assigning a affects both generated columns, but only s gets a plan, because the virtual v is
  // not stored in the record. The form a * 3 + 1 is recognised as a scale and an offset.
  auto gen = plan_stored_generated_columns(t, assigned_a, key);
  ASSERT_TRUE(gen.has_value());
  ASSERT_EQ(gen->plans.size(), 1u);
  EXPECT_EQ(gen->plans[0].logical, 3);
  EXPECT_EQ(gen->plans[0].form.kind, sql::GeneratedForm::Kind::ScaleOffset);
  EXPECT_TRUE(gen->inputs.empty());  // its only input is the single assigned column

  // The expression reads a and id, yet only a is listed as an input: id is a key column, and its
  // value comes from the key, not from the record.
  std::vector<sql::Assignment> set = {{"b", plan::testing::parse_where("a + id")}};
  const std::vector<std::uint16_t> assigned_b = {2};
  auto inputs = plan_set_inputs(t, set, assigned_b, key);
  ASSERT_TRUE(inputs.has_value());
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].logical, 1);

  // An empty result means that no plan exists for the SET list. A virtual column has no cell to
  // read, and a qualified name is not a simple reference.
  std::vector<sql::Assignment> reads_virtual = {{"b", plan::testing::parse_where("v + 1")}};
  EXPECT_FALSE(plan_set_inputs(t, reads_virtual, assigned_b, key).has_value());
  std::vector<sql::Assignment> qualified = {{"b", plan::testing::parse_where("t.a")}};
  EXPECT_FALSE(plan_set_inputs(t, qualified, assigned_b, key).has_value());
}

TEST_F(RecordPlans, ShortRecordsAreNormalisedWithDefaults) {
  const sql::TableSchema t =
      table("CREATE TABLE n (id INTEGER PRIMARY KEY, a INTEGER, z INTEGER DEFAULT 42, w TEXT)", "n");
  ByteBuffer key;
  sql::encode_key_value(Value::integer(1), key);
  // The record holds only a, since id lives in the key. Normalising extends it to the three
  // non-key columns: a keeps 5, z gets its default 42, and w, having no default, becomes NULL.
  const ByteBuffer old_rec = record_of({Value::integer(5)});
  auto normalised = normalize_record_layout(t, key, old_rec);
  ASSERT_TRUE(normalised.ok()) << normalised.error().message();
  ASSERT_TRUE(normalised->has_value());
  const auto cells = decode_all(**normalised);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].as_int(), 5);
  EXPECT_EQ(cells[1].as_int(), 42);
  EXPECT_TRUE(cells[2].is_null());
  // A current record is left alone.
  EXPECT_FALSE(normalize_record_layout(t, key, **normalised).value().has_value());
}

TEST_F(RecordPlans, RecomputesStoredGeneratedColumnsAfterAPatch) {
  const sql::TableSchema t =
      table("CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, s INTEGER GENERATED ALWAYS AS (a * 2 + 1) STORED)",
            "g");
  const std::vector<std::uint16_t> key = {0}, assigned = {1};
  auto gen = plan_stored_generated_columns(t, assigned, key);
  ASSERT_TRUE(gen.has_value());
  const eval::ColumnScope scope = eval::build_column_scope(t.columns);
  // One field serves both outcomes: expect is the recomputed value as text, or the error message
  // when the computation fails. With a = 5 the result is 5 * 2 + 1 = 11; the largest 64-bit
  // integer overflows when doubled.
  struct Case {
    std::int64_t a;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{{5, "11"}, {std::numeric_limits<std::int64_t>::max(), "integer overflow"}}) {
    RecordHandle h = RecordHandle::owned(record_of({Value::integer(1), Value::integer(3)}));
    std::vector<Value> slots(3);
    ByteBuffer scratch;
    ASSERT_TRUE(patch_record_column(h, *physical_position(t, 1), Value::integer(c.a), scratch).ok());
    // The slots are indexed by logical column, unlike the record's cells. The recomputation takes
    // the new a from here, because the plan lists no input to load when the only one is the
    // assigned column.
    slots[1] = Value::integer(c.a);
    auto r = recompute_stored_generated(h, slots, *gen, scope, nullptr, scratch);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.expect);
      continue;
    }
    EXPECT_EQ(std::to_string(read_record_column(h.cache(), h.cbytes(), *physical_position(t, 2)).value().as_int()),
              c.expect);
  }
}

}  // namespace
}  // namespace viduvurar::exec
