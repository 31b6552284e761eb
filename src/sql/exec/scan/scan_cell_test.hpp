// The byte-level shortcut of WHERE tests on numbers: `column op number`
// (a ColumnCompare without offset on a record column), an INTEGER column
// under `+`, `-` or `*` with an INTEGER literal compared with an INTEGER,
// AND chains of these, and `column BETWEEN number AND number`
// (compare_scan_range). The stored record is read in place, the cells before
// each column skipped by their lengths, and an INTEGER or REAL cell's eight
// payload bytes compared with the constant, with no ValueRef, Value or
// Result built per row.
//
// The shortcut decides only records it reads completely and plainly:
//   - compact records (the form every writer produces) storing every tested
//     column, with every cell up to the last tested one inside the record;
//   - a NULL at a tested column makes its comparison fail;
//   - an INTEGER cell against an INTEGER constant as signed 64-bit numbers,
//     after the column's arithmetic (checked for overflow);
//   - a REAL cell against a REAL constant, or against an INTEGER constant of
//     at most 2^53 in magnitude (exact as a double), as doubles, NaN never.
// Everything else (a record older than a column, a loose record, a cell
// stored with another type, a NaN, an overflow, any damage) is Undecided,
// and the caller lets its general test decide the row, which gives the
// value's answer or the error. None of the decided comparisons can fail, so
// a row the shortcut rejects is one the general test rejects without an
// error: the shortcut never changes an answer or an error.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

enum class CellVerdict : std::uint8_t { Fails, Holds, Undecided };

// `a op b` for one of the six comparison operators over plain numbers.
template <class T>
constexpr bool number_comparison_holds(BinOp op, T a, T b) noexcept {
  switch (op) {
    case BinOp::Eq: return a == b;
    case BinOp::NotEq: return a != b;
    case BinOp::Lt: return a < b;
    case BinOp::LtEq: return a <= b;
    case BinOp::Gt: return a > b;
    default: return a >= b;  // GtEq
  }
}

// One comparison of a record column with a number.
struct NumberCellTest {
  std::uint32_t position = 0;  // physical record position
  BinOp op = BinOp::Eq;
  bool integer_cells = false;  // decides INTEGER cells against `integer`
  bool real_cells = false;     // decides REAL cells against `real`
  std::int64_t integer = 0;
  double real = 0;
  // INTEGER cells only: the cell's value goes through `cell arith amount`
  // (SubFrom: amount - cell) first; an overflow leaves the row undecided
  // (the evaluator reports it).
  enum class Arith : std::uint8_t { None, Add, Sub, SubFrom, Mul };
  Arith arith = Arith::None;
  std::int64_t amount = 0;

  // `column op number` where the column is an INTEGER record column under
  // `+`, `-` or `*` with an INTEGER literal, and the number an INTEGER
  // literal or parameter (one of the run's `params`); none for any other shape.
  static std::optional<NumberCellTest> of_arithmetic(const sql::Expr& conjunct, const sql::TableSchema& table,
                                                     std::span<const sql::Value> params);

  // The test of a predicate, or none when it does not have the shape.
  static std::optional<NumberCellTest> of(const ColumnCompare& c) noexcept {
    if (c.on_key || c.offset) return std::nullopt;
    return make(c.record_position, c.op, c.constant);
  }
  // `record column at position op constant`, or none when the constant is
  // not a number (or NaN) or the operator not a comparison.
  static std::optional<NumberCellTest> make(std::size_t position, BinOp op, const sql::Value& constant) noexcept {
    if (position > 0x7FFF || !eval::is_comparison(op)) return std::nullopt;
    NumberCellTest t;
    t.position = static_cast<std::uint32_t>(position);
    t.op = op;
    if (constant.is(sql::ValueTag::Integer)) {
      t.integer_cells = true;
      t.integer = constant.as_int();
      constexpr std::int64_t kExact = std::int64_t{1} << 53;
      if (t.integer >= -kExact && t.integer <= kExact) {
        t.real_cells = true;
        t.real = static_cast<double>(t.integer);
      }
    } else if (constant.is(sql::ValueTag::Real) && !std::isnan(constant.as_real())) {
      t.real_cells = true;
      t.real = constant.as_real();
    } else {
      return std::nullopt;
    }
    return t;
  }
};

// Moves `pos` from the cell of record position `from` to the cell of
// position `to` (from <= to), passing the non-NULL cells between by their
// lengths; false when a cell is damaged.
[[gnu::always_inline]] inline bool skip_record_cells(ByteView record, std::size_t& pos, std::size_t from,
                                                    std::size_t to) noexcept {
  const std::uint8_t* r = record.data();
  const std::size_t size = record.size();
  for (std::size_t p = from; p < to; ++p) {
    if (sql::record_position_is_null(record, p)) continue;
    if (pos >= size) return false;
    const std::uint8_t tag = r[pos++];
    std::size_t len;
    if (sql::is_fixed_width_tag(tag)) {
      len = sql::fixed_width_of(tag);
    } else {
      if (size - pos < 4) return false;
      len = load_le32(r + pos);
      pos += 4;
    }
    if (size - pos < len) return false;
    pos += len;
  }
  return true;
}

// One test on the non-NULL cell at offset `pos` of a compact record.
[[gnu::always_inline]] inline CellVerdict number_cell_verdict(const NumberCellTest& t, ByteView record,
                                                             std::size_t pos) noexcept {
  constexpr std::uint8_t kIntegerTag = static_cast<std::uint8_t>(sql::KeyTag::Integer);
  constexpr std::uint8_t kRealTag = static_cast<std::uint8_t>(sql::KeyTag::Real);
  const std::uint8_t* r = record.data();
  const std::size_t size = record.size();
  if (pos >= size || size - pos - 1 < 8) return CellVerdict::Undecided;
  const std::uint8_t tag = r[pos];
  const std::uint64_t bits = load_le64(r + pos + 1);
  bool holds;
  if (tag == kIntegerTag && t.integer_cells) {
    auto v = static_cast<std::int64_t>(bits);
    bool overflow = false;
    switch (t.arith) {
      case NumberCellTest::Arith::None: break;
      case NumberCellTest::Arith::Add: overflow = __builtin_add_overflow(v, t.amount, &v); break;
      case NumberCellTest::Arith::Sub: overflow = __builtin_sub_overflow(v, t.amount, &v); break;
      case NumberCellTest::Arith::SubFrom: overflow = __builtin_sub_overflow(t.amount, v, &v); break;
      case NumberCellTest::Arith::Mul: overflow = __builtin_mul_overflow(v, t.amount, &v); break;
    }
    if (overflow) return CellVerdict::Undecided;
    holds = number_comparison_holds(t.op, v, t.integer);
  } else if (tag == kRealTag && t.real_cells) {
    const double d = std::bit_cast<double>(bits);
    if (std::isnan(d)) return CellVerdict::Undecided;
    holds = number_comparison_holds(t.op, d, t.real);
  } else {
    return CellVerdict::Undecided;
  }
  return holds ? CellVerdict::Holds : CellVerdict::Fails;
}

// The AND of the tests (ascending positions, at least one) over a record.
inline CellVerdict decide_number_cells(std::span<const NumberCellTest> tests, ByteView record) noexcept {
  const std::uint8_t* r = record.data();
  const std::size_t size = record.size();
  if (size < 2) return CellVerdict::Undecided;
  const std::uint16_t raw = load_le16(r);
  const std::size_t count = raw & 0x7FFF;
  if ((raw & sql::kCompactFlag) == 0 || tests.back().position >= count) return CellVerdict::Undecided;
  std::size_t pos = 2 + (count + 7) / 8;
  if (size < pos) return CellVerdict::Undecided;
  bool fails = false;
  std::size_t p = 0;
  for (const NumberCellTest& t : tests) {
    if (!skip_record_cells(record, pos, p, t.position)) return CellVerdict::Undecided;
    p = t.position;
    // `pos` stands on the cell of t.position (p == t.position), which a
    // second test of the same column reads again.
    if (sql::record_position_is_null(record, t.position)) {
      fails = true;
      continue;
    }
    const CellVerdict v = number_cell_verdict(t, record, pos);
    if (v == CellVerdict::Undecided) return CellVerdict::Undecided;
    fails |= v == CellVerdict::Fails;
  }
  return fails ? CellVerdict::Fails : CellVerdict::Holds;
}

// The tests of a whole WHERE clause, prepared once per scan.
class CellTests {
 public:
  static std::optional<CellTests> of(const ColumnCompare& c) {
    std::optional<NumberCellTest> t = NumberCellTest::of(c);
    if (!t) return std::nullopt;
    CellTests out;
    out.tests_.push_back(*t);
    return out;
  }
  // The tests of a filter whose AND conjuncts all have the shape, or none;
  // its `$N` constants read from the run's `params`.
  static std::optional<CellTests> of_filter(const sql::Expr& filter, const sql::TableSchema& table,
                                            std::span<const sql::Value> params);

  CellVerdict decide(ByteView record) const noexcept {
    if (expressions_.empty()) return decide_number_cells(tests_, record);
    return decide_with_expressions(record);
  }

 private:
  // A comparison of an INTEGER expression over several INTEGER record
  // columns (`+`, `-`, `*`, INTEGER literals) with an INTEGER: the postfix
  // steps run in the evaluator's order, each checked for overflow; a NULL
  // or non-INTEGER cell, or an overflow, leaves the row undecided.
  struct ExpressionTest {
    enum class Kind : std::uint8_t { Column, Literal, Add, Sub, Mul };
    struct Step {
      Kind kind;
      std::int64_t value;  // the literal, or the column's index in `positions_`
    };
    std::vector<Step> steps;
    BinOp op = BinOp::Eq;
    std::int64_t constant = 0;
  };
  static std::optional<ExpressionTest> expression_test(const sql::Expr& conjunct,
                                                       const sql::TableSchema& table,
                                                       std::span<const sql::Value> params,
                                                       std::vector<std::uint32_t>& positions);
  CellVerdict decide_with_expressions(ByteView record) const noexcept;

  static void flatten_and(const sql::Expr& e, std::vector<const sql::Expr*>& out) {
    if (const auto* b = e.as<sql::ex::BinaryOp>(); b && b->op == BinOp::And) {
      flatten_and(*b->left, out);
      flatten_and(*b->right, out);
      return;
    }
    out.push_back(&e);
  }

  std::vector<NumberCellTest> tests_;  // ascending positions
  std::vector<ExpressionTest> expressions_;
  std::vector<std::uint32_t> positions_;  // the expressions' columns, ascending, no repeats
};

}  // namespace viduvurar::exec
