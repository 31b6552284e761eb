// Row decoding over the evaluator: DEFAULTs of absent columns, VIRTUAL
// columns, the page-scan row shapes and index key parts.
#include "eval_test_util.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/row_decode.hpp"

namespace viduvurar::eval::testing {

using sql::Value;

namespace {

// Borrows the statement parser by wrapping the text in a SELECT and taking the first item. If
// nothing comes back, the result is a default Expr.
sql::Expr expr_of(std::string_view text) {
  auto e = select_exprs(std::string("SELECT ") + std::string(text));
  return e.empty() ? sql::Expr{} : e[0];
}

// Values are stored by position, and a plan's record_positions index into that order. Passing
// fewer values than the plan names makes a record from before the later columns were added.
sql::ByteBuffer record_of(std::vector<Value> values) {
  sql::ByteBuffer out;
  sql::encode_row_record(values, out);
  return out;
}

sql::ByteBuffer key_of(Value v) {
  sql::ByteBuffer out;
  sql::encode_key_value(v, out);
  return out;
}

// A space follows each value, the last included, which is why the expected strings end in one. On
// failure only the message is shown, so a caller that cares about the row's contents must check
// them itself.
std::string row_text(const Result<void, sql::SqlError>& r, const std::vector<Value>& row) {
  if (!r.ok()) return "ERROR: " + r.error().message();
  std::string out;
  for (const Value& v : row) out += sql::debug_string(v) + " ";
  return out;
}

// Table (id INTEGER PRIMARY KEY, a INTEGER) to which b DEFAULT 5 and
// c NOT NULL DEFAULT <c_default> were added later.
FullDecodePlan added_columns_plan(std::string_view c_default, sql::DataType c_type, bool strict = false) {
  FullDecodePlan p;
  p.width = 4;
  // The key fills slot 0 and record position p fills slot p + 1, so a, b and c land in slots 1, 2
  // and 3.
  p.base.key_slots = {0};
  p.base.record_positions = {0, 1, 2};
  p.base.record_slots = {1, 2, 3};
  p.base.strict = strict;
  // The leading pair repeats the position and slot mapping above, here record position 1 and row
  // slot 2. The closing flag says whether NULL is allowed: true for b, false for c.
  p.defaults.push_back({1, 2, expr_of("5"), "b", sql::DataType::of(sql::ValueTag::Integer), true});
  p.defaults.push_back({2, 3, expr_of(c_default), "c", c_type, false});
  return p;
}

}  // namespace

TEST(RowDecode, DefaultsOfColumnsAnOldRecordPredates) {
  const auto key = key_of(Value::integer(7));
  const auto old_record = record_of({Value::integer(1)});
  const auto new_record = record_of({Value::integer(1), Value::integer(2), Value::integer(3)});
  const auto integer = sql::DataType::of(sql::ValueTag::Integer);
  struct DefaultCase {
    std::string_view c_default;
    sql::DataType c_type;
    bool strict;
    // Points at one of the two buffers above, which outlive the case table.
    const sql::ByteBuffer* record;
    std::string expected;
  };
  // In strict mode '12' and 2.0 still become the integers 12 and 2, while '012' is refused. The
  // last case pairs the failing NULL default with a record that stores c, and the stored 3 wins.
  const DefaultCase cases[] = {
      {"9", integer, false, &old_record, "Integer(7) Integer(1) Integer(5) Integer(9) "},
      {"'12'", integer, true, &old_record, "Integer(7) Integer(1) Integer(5) Integer(12) "},
      {"2.0", integer, true, &old_record, "Integer(7) Integer(1) Integer(5) Integer(2) "},
      {"'012'", integer, true, &old_record, "ERROR: type mismatch: expected INTEGER, got TEXT"},
      {"NULL", integer, false, &old_record, "ERROR: " + sql::SqlError::not_null_violation("c").message()},
      {"1/0", integer, false, &old_record, "ERROR: division by zero"},
      {"NULL", integer, false, &new_record,
       "Integer(7) Integer(1) Integer(2) Integer(3) "},  // stored: no default
  };
  for (const auto& c : cases) {
    const FullDecodePlan plan = added_columns_plan(c.c_default, c.c_type, c.strict);
    std::vector<Value> row;
    auto r = decode_filtered_row(plan, key, *c.record, row, nullptr);
    EXPECT_EQ(row_text(r, row), c.expected) << c.c_default;
    // By the time c fails, the key, a and b's default 5 may already be decoded. The caller must
    // still see an empty row, not a partial one.
    if (!r.ok()) {
      EXPECT_TRUE(row.empty());
    }
  }
  // The inputs are those of the first case, which succeeds, so the cancelled token is the only
  // reason left for this failure.
  CancelToken cancelled;
  cancelled.cancel();
  std::vector<Value> row;
  auto r = decode_filtered_row(added_columns_plan("9", integer), key, old_record, row, &cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
}

TEST(RowDecode, VirtualColumns) {
  ColumnScope scope;
  scope.add_column("a", sql::Collation::Binary);
  scope.add_column("v", sql::Collation::Binary);
  const auto integer = sql::DataType::of(sql::ValueTag::Integer);
  struct VirtualCase {
    Value a;
    sql::GeneratedForm form;
    std::string_view expr;
    bool nullable;
    std::string expected;
  };
  // The closing 2 and 1 are the factor and offset of a * 2 + 1, so the form and the expression
  // text must agree: 4 gives 4 * 2 + 1 = 9.
  const sql::GeneratedForm scale{sql::GeneratedForm::Kind::ScaleOffset, 0, 0, 2, 1};
  const sql::GeneratedForm general{};
  // 4611686018427387904 is 2^62, so doubling it gives 2^63, one past the largest 64-bit integer.
  // The REAL case computes 1.5 * 2 + 1 = 4.0 and stores it as the declared INTEGER. A NULL result
  // passes only where the column is nullable.
  const VirtualCase cases[] = {
      {Value::integer(4), scale, "a * 2 + 1", true, "Integer(4) Integer(9) "},
      {Value::integer(4611686018427387904), scale, "a * 2 + 1", true, "ERROR: integer overflow"},
      {Value::null(), scale, "a * 2 + 1", true, "Null Null "},  // falls through to the evaluator
      {Value::real(1.5), scale, "a * 2 + 1", true, "Real(1.5) Integer(4) "},  // REAL 4.0 converted
      {Value::text("x"), general, "a || 'y'", true, "ERROR: type mismatch: expected INTEGER, got TEXT"},
      {Value::null(), general, "a + 1", false,
       "ERROR: invalid value: VIRTUAL generated column at position 1 produced NULL but is NOT NULL"},
  };
  for (const auto& c : cases) {
    FullDecodePlan plan;
    plan.width = 2;
    plan.base.record_positions = {0};
    plan.base.record_slots = {0};
    plan.scope = &scope;
    // The generated column goes into slot 1, the position named in the NOT NULL message. Its
    // expression finds a by name through the scope, where a was added first and so matches slot 0.
    plan.generated.push_back({1, expr_of(c.expr), c.form, integer, c.nullable});
    std::vector<Value> row;
    // The key is empty because this plan names no key slots.
    auto r = decode_row_columns(plan, {}, record_of({c.a}), row, nullptr);
    EXPECT_EQ(row_text(r, row), c.expected) << c.expr << " " << sql::debug_string(c.a);
  }
}

TEST(RowDecode, LeafRowShapes) {
  const auto key = key_of(Value::integer(1));
  FullDecodePlan general;
  general.width = 3;
  general.base.key_slots = {0};
  general.base.record_positions = {0, 1};
  general.base.record_slots = {1, 2};
  general.defaults.push_back({1, 2, expr_of("'d'"), "b", sql::DataType::of(sql::ValueTag::Text), true});
  RowShape whole;
  whole.whole_row = true;
  // The count includes the key column, so a complete record holds two values.
  whole.column_count = 3;
  whole.general = &general;
  // One row vector serves the decodes below. The expected texts hold only the latest row, so each
  // call must replace the old contents instead of appending to them.
  std::vector<Value> row;
  // The record stores both non-key columns: read directly.
  auto r = decode_leaf_row(whole, key, record_of({Value::integer(2), Value::text("x")}), row, nullptr);
  EXPECT_EQ(row_text(r, row), "Integer(1) Integer(2) Text(\"x\") ");
  // An older record with one: the general decoder fills the DEFAULT.
  r = decode_leaf_row(whole, key, record_of({Value::integer(2)}), row, nullptr);
  EXPECT_EQ(row_text(r, row), "Integer(1) Integer(2) Text(\"d\") ");

  // A scan stops at the first bad row and keeps its error.
  LeafScanContext scan;
  scan.shape = &whole;
  EXPECT_TRUE(decode_leaf_row_checked(scan, key, record_of({Value::integer(5), Value::text("y")})));
  const std::uint8_t short_record[] = {1};
  EXPECT_FALSE(decode_leaf_row_checked(scan, key, short_record));
  // The failed record added no row, and the size is asserted first because the next check indexes
  // into rows[0].
  ASSERT_EQ(scan.rows.size(), 1u);
  EXPECT_EQ(sql::debug_string(scan.rows[0][2]), "Text(\"y\")");
  ASSERT_TRUE(scan.error.has_value());
  EXPECT_EQ(scan.error->message(), "invalid value: row data too short");

  // A reference shape evaluates the select list after decoding.
  struct Doubler : SelectRowEvaluator {
    Result<void, sql::SqlError> eval_select_row(std::vector<Value>& r, const CancelToken*) override {
      // The new one-value list is built from r[1] before the assignment replaces the row. Slot 1
      // holds the first stored value, so 21 becomes 42 and the other columns disappear from the
      // output.
      r = {Value::integer(r[1].as_int() * 2)};
      return {};
    }
  } doubler;
  RowShape ref;
  ref.kind = RowShape::Kind::Reference;
  ref.plan = &general;
  ref.select = &doubler;
  r = decode_leaf_row(ref, key, record_of({Value::integer(21), Value::text("x")}), row, nullptr);
  EXPECT_EQ(row_text(r, row), "Integer(42) ");
}

TEST(RowDecode, ExpressionIndexKey) {
  ColumnScope scope;
  scope.add_column("a", sql::Collation::Binary);
  scope.add_column("b", sql::Collation::Binary);
  sql::IndexSchema index;
  index.key_parts.resize(3);
  // A plain column part, numbered from 0, so 1 means b. The other two parts are expressions over
  // the same row.
  index.key_parts[0].column = 1;
  index.key_parts[1].expr = expr_of("LOWER(b) || 'x'");
  index.key_parts[2].expr = expr_of("10 / a");
  const std::vector<Value> row = {Value::integer(5), Value::text("AB")};
  auto key = build_expression_index_key(index, row, scope, nullptr);
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_EQ(key->size(), 3u);
  EXPECT_EQ(sql::debug_string((*key)[0]), "Text(\"AB\")");
  EXPECT_EQ(sql::debug_string((*key)[1]), "Text(\"abx\")");
  EXPECT_EQ(sql::debug_string((*key)[2]), "Integer(2)");
  // With a = 0 the third part divides 10 by zero. The first two parts could still be computed, but
  // the whole key fails with that error.
  const std::vector<Value> zero = {Value::integer(0), Value::text("AB")};
  auto failed = build_expression_index_key(index, zero, scope, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "division by zero");
}

}  // namespace viduvurar::eval::testing
