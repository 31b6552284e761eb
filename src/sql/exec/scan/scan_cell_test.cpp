/*
 * Turns a filter into tests that run directly on a stored record's cells, and runs those that
 * involve expressions. CellTests::of_filter splits the filter at its ANDs and tries three forms
 * for each conjunct: a plain column comparison, a column with one literal operand, and a postfix
 * program over several columns. If a conjunct fits none of them, the whole filter is refused.
 * decide_with_expressions then answers Holds or Fails for a record, or Undecided when a cell or a
 * result is not one it can judge. The column steps of the programs index the sorted position list
 * that both functions share.
 */
#include "sql/exec/scan/scan_cell_test.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/plan/access_path.hpp"

namespace viduvurar::exec {

namespace {

// Gives a value only for an INTEGER literal or a bound INTEGER parameter. A constant of another
// type, NULL included, yields nothing, and the caller then tries another form or gives up.
std::optional<std::int64_t> integer_constant(const sql::Expr& e, std::span<const sql::Value> params) {
  if (const auto* l = e.as<sql::ex::Literal>()) {
    if (l->value.is(sql::ValueTag::Integer)) return l->value.as_int();
    return std::nullopt;
  }
  if (const auto* p = e.as<sql::ex::Parameter>()) {
    // Parameters count from 1, so index 1 reads params[0]. Index 0 must be caught before the
    // subtraction below.
    if (p->index == 0 || p->index > params.size() || !params[p->index - 1].is(sql::ValueTag::Integer))
      return std::nullopt;
    return params[p->index - 1].as_int();
  }
  return std::nullopt;
}

// The physical record position of a stored INTEGER column outside the key.
std::optional<std::size_t> integer_record_position(const sql::Expr& e, const sql::TableSchema& table) {
  const auto* c = e.as<sql::ex::Column>();
  if (!c) return std::nullopt;
  const sql::ColumnDef* col = catalog::find_column(table.columns, c->name);
  if (!col || col->generated_kind == sql::GeneratedColumnKind::Virtual || col->data_type.tag != sql::ValueTag::Integer)
    return std::nullopt;
  // The two lists run in parallel: entry j names the column and its place in the record. A key
  // column is not found here and yields nothing.
  for (std::size_t j = 0; j < table.non_key_columns.size(); ++j)
    if (table.non_key_columns[j] == col->position) return table.physical_position_of[j];
  return std::nullopt;
}

// Also the size of the cell array and of the evaluation stack in decide_with_expressions, so
// raising or lowering it changes all three together.
constexpr int kMaxExpressionSteps = 16;

// The postfix steps of an INTEGER expression over INTEGER record columns and
// INTEGER literals; false for any other node.
template <class Step, class Kind>
bool expression_steps(const sql::Expr& e, const sql::TableSchema& table, std::vector<std::size_t>& columns,
                      std::vector<Step>& out) {
  // Operators are appended without this test, so a program can grow past 16 steps, but a literal
  // or column is added only below the limit. At most 16 operands therefore exist, and the stack
  // cannot go deeper than that.
  if (out.size() >= kMaxExpressionSteps) return false;
  if (const auto* l = e.as<sql::ex::Literal>()) {
    if (!l->value.is(sql::ValueTag::Integer)) return false;
    out.push_back(Step{Kind::Literal, l->value.as_int()});
    return true;
  }
  if (const std::optional<std::size_t> position = integer_record_position(e, table)) {
    columns.push_back(*position);
    out.push_back(Step{Kind::Column, static_cast<std::int64_t>(*position)});
    return true;
  }
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b || (b->op != BinOp::Add && b->op != BinOp::Sub && b->op != BinOp::Mul)) return false;
  // Left before right, operator last: (a + 2) * b becomes a, 2, Add, b, Mul. Subtraction depends
  // on this order. On failure the output keeps partial steps, which the callers throw away.
  if (!expression_steps<Step, Kind>(*b->left, table, columns, out) ||
      !expression_steps<Step, Kind>(*b->right, table, columns, out))
    return false;
  out.push_back(Step{b->op == BinOp::Add ? Kind::Add : b->op == BinOp::Sub ? Kind::Sub : Kind::Mul, 0});
  return true;
}

}  // namespace

std::optional<CellTests> CellTests::of_filter(const sql::Expr& filter, const sql::TableSchema& table,
                                              std::span<const sql::Value> params) {
  std::vector<const sql::Expr*> conjuncts;
  flatten_and(filter, conjuncts);
  CellTests out;
  std::vector<std::uint32_t> positions;
  for (const sql::Expr* e : conjuncts) {
    const std::optional<ColumnCompare> c = scan_predicate_bounds(*e, table, params);
    std::optional<NumberCellTest> t = c ? NumberCellTest::of(*c) : std::nullopt;
    if (!t) t = NumberCellTest::of_arithmetic(*e, table, params);
    if (t) {
      out.tests_.push_back(*t);
      continue;
    }
    std::optional<ExpressionTest> x = expression_test(*e, table, params, positions);
    // One conjunct that cannot be tested refuses the filter, because Holds has to speak for the
    // whole AND.
    if (!x) return std::nullopt;
    out.expressions_.push_back(std::move(*x));
  }
  std::stable_sort(out.tests_.begin(), out.tests_.end(),
                   [](const NumberCellTest& a, const NumberCellTest& b) { return a.position < b.position; });
  // Column steps name their position; make them index the sorted list.
  std::sort(positions.begin(), positions.end());
  // With positions 7, 2, 7 the list becomes 2, 7, and a column step holding 7 is rewritten to
  // index 1.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // Each program is bounded by itself, but several together can name more columns than the cell
  // array holds.
  if (positions.size() > kMaxExpressionSteps) return std::nullopt;
  for (ExpressionTest& x : out.expressions_)
    for (ExpressionTest::Step& step : x.steps)
      if (step.kind == ExpressionTest::Kind::Column)
        step.value = std::lower_bound(positions.begin(), positions.end(), static_cast<std::uint32_t>(step.value)) -
                     positions.begin();
  out.positions_ = std::move(positions);
  return out;
}

std::optional<CellTests::ExpressionTest> CellTests::expression_test(const sql::Expr& conjunct,
                                                                    const sql::TableSchema& table,
                                                                    std::span<const sql::Value> params,
                                                                    std::vector<std::uint32_t>& positions) {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b || !eval::is_comparison(b->op)) return std::nullopt;
  ExpressionTest out;
  out.op = b->op;
  const sql::Expr* side = &*b->left;
  // The constant is looked for on the right first. When it stands on the left the comparison is
  // mirrored, so 10 < a + b is tested as a + b > 10.
  std::optional<std::int64_t> constant = integer_constant(*b->right, params);
  if (!constant) {
    constant = integer_constant(*b->left, params);
    side = &*b->right;
    out.op = plan::mirror_comparison(out.op);
  }
  if (!constant) return std::nullopt;
  out.constant = *constant;
  std::vector<std::size_t> columns;
  // A side without columns, such as 1 + 2, is refused, so a filter with expressions has at least
  // one position, and positions_.back() relies on that.
  if (!expression_steps<ExpressionTest::Step, ExpressionTest::Kind>(*side, table, columns, out.steps) ||
      columns.empty())
    return std::nullopt;
  for (std::size_t c : columns) {
    // A record's cell count has 15 bits, so no record can hold a cell at a higher position.
    if (c > 0x7FFF) return std::nullopt;
    positions.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

CellVerdict CellTests::decide_with_expressions(ByteView record) const noexcept {
  const CellVerdict simple = tests_.empty() ? CellVerdict::Holds : decide_number_cells(tests_, record);
  if (simple == CellVerdict::Undecided) return simple;
  // The expressions' INTEGER cells, in one pass.
  const std::size_t size = record.size();
  // Guards the two-byte header read next.
  if (size < 2) return CellVerdict::Undecided;
  const std::uint16_t raw = load_le16(record.data());
  const std::size_t count = raw & 0x7FFF;
  // The positions ascend, so checking the last one covers them all.
  if ((raw & sql::kCompactFlag) == 0 || positions_.back() >= count) return CellVerdict::Undecided;
  // The cells follow the header and one bit per cell, rounded up to whole bytes: with 10 cells the
  // first starts at byte 4.
  std::size_t pos = 2 + (count + 7) / 8;
  if (size < pos) return CellVerdict::Undecided;
  std::int64_t cells[kMaxExpressionSteps];
  std::size_t p = 0;
  // The walk only moves forward, which is why the positions must be sorted. After a cell is read,
  // `pos` stays on its tag, because the next skip starts from cell `p` itself.
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    if (!skip_record_cells(record, pos, p, positions_[i])) return CellVerdict::Undecided;
    p = positions_[i];
    // The tag is followed by eight value bytes: a cell at byte 10 needs a record of at least 19.
    // Testing `pos` against the size first keeps the subtraction from wrapping.
    if (sql::record_position_is_null(record, p) || pos >= size ||
        record[pos] != static_cast<std::uint8_t>(sql::KeyTag::Integer) || size - pos - 1 < 8)
      return CellVerdict::Undecided;
    cells[i] = static_cast<std::int64_t>(load_le64(record.data() + pos + 1));
  }
  // A failed test does not end the work early. The remaining expressions still run, so an overflow
  // in one of them gives Undecided even when another conjunct has already failed.
  bool fails = simple == CellVerdict::Fails;
  for (const ExpressionTest& x : expressions_) {
    std::int64_t stack[kMaxExpressionSteps];
    std::size_t top = 0;
    for (const ExpressionTest::Step& step : x.steps) {
      switch (step.kind) {
        case ExpressionTest::Kind::Column: stack[top++] = cells[step.value]; break;
        case ExpressionTest::Kind::Literal: stack[top++] = step.value; break;
        default: {
          // The right operand is popped and the result replaces the left one in place. For (a + 2)
          // * b with a = 3 and b = 4 the stack goes 3 2, then 5, then 5 4, then 20.
          const std::int64_t r = stack[--top];
          std::int64_t& l = stack[top - 1];
          bool overflow;
          if (step.kind == ExpressionTest::Kind::Add) overflow = __builtin_add_overflow(l, r, &l);
          else if (step.kind == ExpressionTest::Kind::Sub) overflow = __builtin_sub_overflow(l, r, &l);
          else overflow = __builtin_mul_overflow(l, r, &l);
          // The builtin has stored a wrapped value by now, so leaving here keeps it out of the
          // comparison.
          if (overflow) return CellVerdict::Undecided;
        }
      }
    }
    fails |= !number_comparison_holds(x.op, stack[0], x.constant);
  }
  return fails ? CellVerdict::Fails : CellVerdict::Holds;
}

std::optional<NumberCellTest> NumberCellTest::of_arithmetic(const sql::Expr& conjunct,
                                                            const sql::TableSchema& table,
                                                            std::span<const sql::Value> params) {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b || !eval::is_comparison(b->op)) return std::nullopt;
  BinOp op = b->op;
  const sql::Expr* side = &*b->left;
  std::optional<std::int64_t> constant = integer_constant(*b->right, params);
  if (!constant) {
    constant = integer_constant(*b->left, params);
    side = &*b->right;
    op = plan::mirror_comparison(op);
  }
  if (!constant) return std::nullopt;
  const auto* arith = side->as<sql::ex::BinaryOp>();
  if (!arith || (arith->op != BinOp::Add && arith->op != BinOp::Sub && arith->op != BinOp::Mul)) return std::nullopt;
  std::optional<std::size_t> position = integer_record_position(*arith->left, table);
  std::optional<std::int64_t> amount = integer_constant(*arith->right, params);
  bool amount_first = false;
  // The amount must be a literal, although the compared constant may be a parameter: a + 5 > $1
  // passes, a + $1 > 5 does not. If column and literal do not stand in this order, the swapped one
  // is tried.
  if (!position || !amount || !arith->right->is<sql::ex::Literal>()) {
    position = integer_record_position(*arith->right, table);
    amount = integer_constant(*arith->left, params);
    amount_first = true;
    if (!position || !amount || !arith->left->is<sql::ex::Literal>()) return std::nullopt;
  }
  std::optional<NumberCellTest> t = make(*position, op, sql::Value::integer(*constant));
  if (!t) return std::nullopt;
  t->real_cells = false;
  t->amount = *amount;
  switch (arith->op) {
    case BinOp::Add: t->arith = Arith::Add; break;
    // Only subtraction depends on the order. For a = 4, 10 - a is 6 under SubFrom, where Sub would
    // give a - 10 = -6.
    case BinOp::Sub: t->arith = amount_first ? Arith::SubFrom : Arith::Sub; break;
    default: t->arith = Arith::Mul; break;
  }
  return t;
}

}  // namespace viduvurar::exec
