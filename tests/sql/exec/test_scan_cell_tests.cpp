// The byte-level shortcut of numeric WHERE comparisons (CellTests) against
// the evaluator: over random records (NULLs, cells stored with another type,
// NaN and signed zeros, records older than their last columns, loose
// records, cut records) and random AND chains, every verdict the shortcut
// gives must be the evaluator's answer for the decoded row, reached without
// an error. The one-pass read of a number test and a stored vector gives
// what the two separate reads give, and the test read at a fixed offset
// what the cell-by-cell read gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/stored_vector.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec {
namespace {

using plan::testing::parse_where;
using sql::Value;

class ScanCellTests : public plan::testing::PlanTest {};

// A record in the loose form: every cell with a u32 length.
sql::ByteBuffer loose_record(const std::vector<Value>& cells) {
  sql::ByteBuffer compact;
  sql::encode_row_record(cells, compact);
  sql::ByteBuffer out(2 + (cells.size() + 7) / 8);
  store_le16(out.data(), static_cast<std::uint16_t>(cells.size()));
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i].is_null()) out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  for (const Value& v : cells) {
    if (v.is_null()) continue;
    sql::ByteBuffer one;
    sql::encode_column_cell(v, one);
    const std::uint8_t tag = one[0];
    const bool fixed = sql::is_fixed_width_tag(tag);
    const std::size_t payload_at = fixed ? 1 : 5;
    const std::size_t len = one.size() - payload_at;
    out.push_back(tag);
    const std::size_t at = out.size();
    out.resize(at + 4);
    store_le32(out.data() + at, static_cast<std::uint32_t>(len));
    out.insert(out.end(), one.begin() + static_cast<std::ptrdiff_t>(payload_at), one.end());
  }
  return out;
}

TEST_F(ScanCellTests, VerdictsAgreeWithTheEvaluator) {
  // Physical positions: a 0, s 1, x 2, b 3 (b has a DEFAULT for old records).
  const sql::TableSchema t =
      table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, x REAL, b INTEGER DEFAULT 7)", "t");
  const plan::RowDecoder full = plan::build_full_decoder(t);
  std::mt19937_64 rng(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Value> integers = {Value::integer(-2), Value::integer(0), Value::integer(1), Value::integer(2),
                                       Value::integer(7), Value::integer(INT64_MIN), Value::integer(INT64_MAX)};
  const std::vector<Value> reals = {Value::real(-2.5), Value::real(-0.0), Value::real(0.0), Value::real(1.0),
                                    Value::real(2.0), Value::real(nan), Value::real(INFINITY)};
  const std::vector<Value> texts = {Value::text(""), Value::text("abc"), Value::text(std::string(300, 'z'))};
  auto any_cell = [&](const std::vector<Value>& usual) -> Value {
    switch (pick(8)) {
      case 0: return Value::null();
      case 1: return reals[pick(reals.size())];      // another numeric type
      case 2: return texts[pick(texts.size())];      // another type altogether
      default: return usual[pick(usual.size())];
    }
  };
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  const char* constants[] = {"0", "1", "2", "7", "-2", "2.0", "-0.0", "0.5", "9223372036854775807",
                             "9007199254740993", "$1", "$2"};
  // Plain columns, and INTEGER columns under arithmetic with an INTEGER
  // literal (overflowing near the extremes the records hold).
  const char* columns[] = {"a", "x", "b", "a * 3", "2 * b", "a + 1", "5 - a", "b - 2", "a * -1",
                           "a * 3 + b", "a - b", "b * a", "(a + 1) * (b - 2)", "a * b * 2 - 7", "x + a"};
  const Value params[] = {Value::integer(2), Value::real(1.0)};

  int decided_holds = 0, decided_fails = 0, undecided = 0;
  const sql::ByteBuffer key = [] {
    sql::ByteBuffer k;
    sql::encode_key_value(Value::integer(1), k);
    return k;
  }();
  for (int round = 0; round < 4000; ++round) {
    std::string where;
    const std::size_t conjuncts = 1 + pick(3);
    for (std::size_t i = 0; i < conjuncts; ++i) {
      if (i) where += " AND ";
      const std::string c = columns[pick(std::size(columns))], op = ops[pick(6)], k = constants[pick(std::size(constants))];
      where += pick(4) == 0 ? k + " " + op + " " + c : c + " " + op + " " + k;
    }
    const sql::Expr filter = parse_where(where);
    const std::optional<CellTests> tests = CellTests::of_filter(filter, t, params);
    if (!tests) continue;
    std::vector<Value> cells = {any_cell(integers), any_cell(texts), any_cell(reals), any_cell(integers)};
    sql::ByteBuffer record;
    switch (pick(10)) {
      case 0: cells.resize(1 + pick(3)); sql::encode_row_record(cells, record); break;  // older record
      case 1: record = loose_record(cells); break;
      case 2:
        sql::encode_row_record(cells, record);
        record.resize(pick(record.size()));  // cut
        break;
      default: sql::encode_row_record(cells, record); break;
    }
    const CellVerdict verdict = tests->decide(record);
    if (verdict == CellVerdict::Undecided) {
      ++undecided;
      continue;
    }
    // Only the filter's columns, as the scan decodes them before testing.
    const plan::RowDecoder decoder = plan::build_decode_plan(t, plan::referenced_columns(filter, t), full.scope);
    const auto row = plan::decode_row_with_plan(decoder, key, record, nullptr);
    ASSERT_TRUE(row.ok()) << where << ": the shortcut decided a record the decoder refuses: "
                          << row.error().message();
    eval::RowContext rc;
    rc.scope = decoder.scope.get();
    rc.row = *row;
    rc.params = params;
    const auto v = eval::eval_expr(filter, eval::EvalContext{rc, nullptr});
    ASSERT_TRUE(v.ok()) << where << ": the shortcut decided a row the evaluator fails on: " << v.error().message();
    const bool passes = filter_passes(*v);
    ASSERT_EQ(verdict == CellVerdict::Holds, passes) << where << " over row round " << round;
    // A single comparison: the stored-bytes test of the pushed-down
    // predicate, which takes the same shortcut, agrees.
    if (conjuncts == 1 && scan_predicate_bounds(filter, t, params)) {
      const std::optional<ColumnCompare> c = scan_predicate_bounds(filter, t, params);
      const auto stored = compare_scan_keys(*c, key, record);
      ASSERT_TRUE(stored.ok()) << where << ": " << stored.error().message();
      ASSERT_EQ(*stored, passes) << where << " over row round " << round;
    }
    ++(passes ? decided_holds : decided_fails);
  }
  // The table exercised every answer.
  EXPECT_GT(decided_holds, 50);
  EXPECT_GT(decided_fails, 50);
  EXPECT_GT(undecided, 50);
}

TEST_F(ScanCellTests, BetweenOnStoredNumbersAgreesWithTheEvaluator) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, x REAL)", "t");
  const plan::RowDecoder full = plan::build_full_decoder(t);
  sql::ByteBuffer key;
  sql::encode_key_value(Value::integer(1), key);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Value as[] = {Value::null(), Value::integer(-1), Value::integer(0), Value::integer(1), Value::integer(2),
                      Value::integer(INT64_MAX), Value::real(0.5)};
  const Value xs[] = {Value::null(), Value::real(-0.0), Value::real(0.0), Value::real(1.0), Value::real(2.5),
                      Value::real(nan), Value::real(INFINITY), Value::integer(1)};
  const char* filters[] = {"a BETWEEN 0 AND 1", "a NOT BETWEEN 0 AND 1", "a BETWEEN 1 AND 0", "a BETWEEN 0.5 AND 1.5",
                           "x BETWEEN 0 AND 1.5", "x BETWEEN 0.0 AND 2.5", "x NOT BETWEEN 0.0 AND 2.5",
                           "x BETWEEN 1 AND 1"};
  for (const char* where : filters) {
    const sql::Expr filter = parse_where(where);
    const std::optional<ColumnBetween> b = scan_between_bounds(filter, t);
    ASSERT_TRUE(b) << where;
    for (const Value& a : as) {
      for (const Value& x : xs) {
        const std::vector<Value> cells = {a, Value::text("s"), x};
        sql::ByteBuffer record;
        sql::encode_row_record(cells, record);
        const auto row = plan::decode_row_with_plan(full, key, record, nullptr);
        ASSERT_TRUE(row.ok());
        eval::RowContext rc;
        rc.scope = full.scope.get();
        rc.row = *row;
        const auto v = eval::eval_expr(filter, eval::EvalContext{rc, nullptr});
        ASSERT_TRUE(v.ok()) << where << ": " << v.error().message();
        const auto stored = compare_scan_range(*b, key, record);
        ASSERT_TRUE(stored.ok()) << where;
        EXPECT_EQ(*stored, filter_passes(*v)) << where << " a=" << sql::debug_string(a) << " x=" << sql::debug_string(x);
      }
    }
  }
}

TEST_F(ScanCellTests, ShapesTheShortcutTakes) {
  const Value params[] = {Value::integer(10)};
  const sql::TableSchema t =
      table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, x REAL, d DATE, n TEXT COLLATE NOCASE)", "t");
  struct Case {
    const char* where;
    bool taken;
  } cases[] = {
      {"a = 5", true},
      {"5 > a AND x <= 2.5", true},
      {"a = 1 AND a <> 2 AND x > 1.5", true},
      {"x > -1", false},  // a negated literal is an expression
      {"id = 5", false},  // the key: decided on the key bytes elsewhere
      {"a + 1 = 5", true},
      {"a = 5 OR x = 1", false},
      {"a = 5 AND s = 'x'", false},
      {"a = 5 AND a * 2 = 10", true},
      {"a * 2 = $1 AND 3 - a < 1", true},
      {"a * 2.0 = 10", false},
      {"a * 2 = 10.0", false},
      {"x * 2 = 10", false},
      {"a * a = 10", true},
      {"a * 3 + a > 10 AND x < 2.5", true},
      {"a * 3 + x > 10", false},
      {"a / 2 = 10", false},
      {"id * 2 = 10", false},
      {"d = '2024-01-01'", false},
      {"x = 'nan'", false},
      {"a = NULL", false},
      {"a BETWEEN 1 AND 2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CellTests::of_filter(parse_where(c.where), t, params).has_value(), c.taken) << c.where;
}

// A record of the given cells cut to `keep` bytes (all of it when larger).
sql::ByteBuffer record_cut_to(const std::vector<Value>& cells, bool loose, std::size_t keep) {
  sql::ByteBuffer out;
  if (loose) out = loose_record(cells);
  else sql::encode_row_record(cells, out);
  if (keep < out.size()) out.resize(keep);
  return out;
}

Value stored_vector_value(std::vector<float> v) {
  float* out = nullptr;
  Value x = Value::vector_uninit(v.size(), &out);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return x;
}

TEST(TestedVectorPayload, OnePassGivesTheTestsVerdictAndTheVectorsOwnRead) {
  // Records of four positions: an INTEGER, a VECTOR, an INTEGER, a REAL,
  // with the test on each number position and the vector before or after
  // it. Cells: NULLs, the vector's other dimensions and types, numbers
  // stored as another type, records older than their last positions,
  // loose records, cut records.
  std::mt19937_64 rng(20261220);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<Value> numbers = {Value::integer(3), Value::integer(-1), Value::integer(INT64_MAX),
                                      Value::real(3.0), Value::real(std::nan("")), Value::text("3"), Value::null()};
  const std::vector<Value> vectors = {stored_vector_value({1, 2, 3}), stored_vector_value({-0.0f, 0, 0}),
                                      stored_vector_value({1, 2}), stored_vector_value({1, 2, 3, 4}),
                                      Value::text("[1,2,3]"), Value::null()};
  const std::size_t vector_positions[] = {1, 3};
  std::size_t held = 0, read = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<Value> cells(4);
    const std::size_t vpos = vector_positions[pick(2)];
    for (std::size_t p = 0; p < 4; ++p)
      cells[p] = p == vpos ? vectors[pick(vectors.size())] : numbers[pick(numbers.size())];
    cells.resize(1 + pick(4));  // a record written before its last columns
    const bool loose = pick(10) == 0;
    const std::size_t keep = pick(4) == 0 ? pick(40) : std::size_t(-1);
    const sql::ByteBuffer record = record_cut_to(cells, loose, keep);
    std::size_t tested = pick(4);
    if (tested == vpos) tested = vpos == 1 ? 0 : 2;
    const std::optional<NumberCellTest> test = NumberCellTest::make(
        tested, pick(2) ? BinOp::Eq : BinOp::GtEq, pick(2) ? Value::integer(3) : Value::real(3.0));
    ASSERT_TRUE(test.has_value());
    const std::uint8_t* payload = reinterpret_cast<const std::uint8_t*>(1);
    bool null = true;
    const CellVerdict got = tested_vector_payload(*test, record, vpos, 3, payload, null);
    SCOPED_TRACE(::testing::Message() << "round " << round << " vector at " << vpos << " test at " << tested
                                      << " positions " << cells.size() << " bytes " << record.size());
    EXPECT_EQ(got, decide_number_cells(std::span(&*test, 1), record));
    bool want_null = false;
    const std::uint8_t* want =
        got == CellVerdict::Holds ? stored_vector_payload(record, vpos, 3, want_null) : nullptr;
    EXPECT_EQ(payload, want);
    EXPECT_EQ(null, want_null);
    held += got == CellVerdict::Holds;
    read += want != nullptr;
  }
  // The table reaches both outcomes of a held test.
  EXPECT_GT(held, 200u);
  EXPECT_GT(read, 50u);
  EXPECT_LT(read, held);
}

TEST(FixedOffsetTest, DecidesOnlyWhatTheCellByCellReadDecides) {
  // A reference record and other records of five positions: INTEGER, REAL
  // and BOOLEAN cells before the tested one, a VECTOR after it or before
  // it, with NULLs, other types, records older than their last columns,
  // loose and cut records. Every verdict the fixed-offset form gives must
  // be tested_record's; rows laid out as the reference are decided.
  std::mt19937_64 rng(20261221);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Value> numbers = {Value::integer(3),    Value::integer(2),   Value::integer(4),
                                      Value::integer(kMin), Value::integer(kMax), Value::real(3.0),
                                      Value::real(std::nan("")), Value::boolean(true), Value::text("3"),
                                      Value::null()};
  const std::vector<Value> constants = {Value::integer(3), Value::integer(kMin), Value::integer(kMax),
                                        Value::real(3.0), Value::real(-0.0)};
  const BinOp ops[] = {BinOp::Eq, BinOp::NotEq, BinOp::Lt, BinOp::LtEq, BinOp::Gt, BinOp::GtEq};
  std::size_t decided = 0, laid_alike = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t vpos = pick(2) ? 4 : pick(4);
    std::size_t tested = pick(4);
    if (tested == vpos) tested = (tested + 1) % 4;
    auto row = [&] {
      std::vector<Value> cells(5);
      for (std::size_t p = 0; p < 5; ++p)
        cells[p] = p == vpos ? stored_vector_value({1, 2, 3}) : numbers[pick(numbers.size())];
      return cells;
    };
    const std::vector<Value> reference_cells = row();
    sql::ByteBuffer reference;
    sql::encode_row_record(reference_cells, reference);
    std::optional<NumberCellTest> test =
        NumberCellTest::make(tested, ops[pick(6)], constants[pick(constants.size())]);
    ASSERT_TRUE(test.has_value());
    if (pick(4) == 0) {  // the INTEGER arithmetic form
      test->arith = NumberCellTest::Arith::Add;
      test->amount = pick(2) ? 1 : kMax;
    }
    const std::optional<FixedOffsetTest> fixed = FixedOffsetTest::of(*test, reference, vpos);
    if (!fixed) continue;
    for (int other = 0; other < 8; ++other) {
      // Half the records share the reference's cells before the tested one.
      std::vector<Value> cells = row();
      const bool alike = pick(2) == 0;
      if (alike)
        for (std::size_t p = 0; p < tested; ++p) cells[p] = reference_cells[p];
      if (pick(6) == 0) cells.resize(1 + pick(5));
      const bool loose = pick(12) == 0;
      const std::size_t keep = pick(6) == 0 ? pick(40) : std::size_t(-1);
      const sql::ByteBuffer record = record_cut_to(cells, loose, keep);
      const CellVerdict got = fixed->verdict(record);
      SCOPED_TRACE(::testing::Message() << "round " << round << " test at " << tested << " vector at " << vpos
                                        << " positions " << cells.size() << " bytes " << record.size());
      const CellVerdict want = tested_record(*test, record, vpos).verdict;
      if (got != CellVerdict::Undecided) {
        EXPECT_EQ(got, want);
        EXPECT_EQ(got, decide_number_cells(std::span(&*test, 1), record));
        ++decided;
        failed += got == CellVerdict::Fails;
      }
      if (alike && !loose && keep == std::size_t(-1) && cells.size() == 5 && want != CellVerdict::Undecided) {
        ++laid_alike;
        EXPECT_NE(got, CellVerdict::Undecided);
      }
    }
  }
  EXPECT_GT(laid_alike, 1000u);
  EXPECT_GT(decided, failed);
  EXPECT_GT(failed, 500u);
}

TEST(FixedOffsetTest, RefusesLayoutsItCannotFix) {
  // The tested cell must come after non-NULL fixed-width cells only, and
  // never be the vector's own column.
  const Value vec = stored_vector_value({1, 2, 3});
  struct Case {
    std::vector<Value> cells;
    std::size_t tested, vector_position;
    bool fixed;
  } cases[] = {
      {{Value::integer(3), vec}, 0, 1, true},
      {{Value::integer(1), Value::real(2.0), Value::integer(3), vec}, 2, 3, true},
      {{Value::null(), Value::integer(3), vec}, 1, 2, false},      // a NULL before it
      {{Value::text("a"), Value::integer(3), vec}, 1, 2, false},   // a TEXT cell before it
      {{vec, Value::integer(3)}, 1, 0, false},                     // the vector before it
      {{Value::integer(3), vec}, 1, 1, false},                     // the vector's own column
      {{Value::integer(3)}, 1, 2, false},                          // not stored
  };
  for (const Case& c : cases) {
    sql::ByteBuffer record;
    sql::encode_row_record(c.cells, record);
    const std::optional<NumberCellTest> test = NumberCellTest::make(c.tested, BinOp::Eq, Value::integer(3));
    ASSERT_TRUE(test.has_value());
    const std::optional<FixedOffsetTest> fixed = FixedOffsetTest::of(*test, record, c.vector_position);
    EXPECT_EQ(fixed.has_value(), c.fixed) << "test at " << c.tested << ", " << c.cells.size() << " cells";
    if (fixed) {
      EXPECT_EQ(fixed->verdict(record), CellVerdict::Holds);
    }
  }
}

}  // namespace
}  // namespace viduvurar::exec
