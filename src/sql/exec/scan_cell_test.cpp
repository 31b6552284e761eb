/*
 * Turns a filter conjunct that compares integer arithmetic on one stored column with an integer
 * constant, such as `a + 5 > 10`, into a test on that column's cell in the record. The helpers
 * read the constants and find the cell; a shape that does not match gives none.
 */
#include "sql/exec/scan_cell_test.hpp"

#include "sql/catalog/table_definition.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/plan/access_path.hpp"

namespace viduvurar::exec {

namespace {

// A parameter is read from the current statement context, so the result holds only for the values
// bound there at the time of the call.
std::optional<std::int64_t> integer_constant(const sql::Expr& e) {
  if (const auto* l = e.as<sql::ex::Literal>()) {
    if (l->value.is(sql::ValueTag::Integer)) return l->value.as_int();
    return std::nullopt;
  }
  if (const auto* p = e.as<sql::ex::Parameter>()) {
    const std::span<const sql::Value> params = eval::StatementContext::current().parameters();
    // Parameter indexes count from 1, so 0 is refused before `index - 1` is used.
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
  // Both arrays share the index j; a key column is not listed here and falls through to none.
  for (std::size_t j = 0; j < table.non_key_columns.size(); ++j)
    if (table.non_key_columns[j] == col->position) return table.physical_position_of[j];
  return std::nullopt;
}

}  // namespace

std::optional<NumberCellTest> NumberCellTest::of_arithmetic(const sql::Expr& conjunct, const sql::TableSchema& table) {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b || !eval::is_comparison(b->op)) return std::nullopt;
  BinOp op = b->op;
  const sql::Expr* side = &*b->left;
  std::optional<std::int64_t> constant = integer_constant(*b->right);
  if (!constant) {
    constant = integer_constant(*b->left);
    side = &*b->right;
    // With the constant on the left the comparison turns round: `10 < a + 5` is tested as `a + 5 >
    // 10`.
    op = plan::mirror_comparison(op);
  }
  if (!constant) return std::nullopt;
  const auto* arith = side->as<sql::ex::BinaryOp>();
  if (!arith || (arith->op != BinOp::Add && arith->op != BinOp::Sub && arith->op != BinOp::Mul)) return std::nullopt;
  std::optional<std::size_t> position = integer_record_position(*arith->left, table);
  std::optional<std::int64_t> amount = integer_constant(*arith->right);
  bool amount_first = false;
  // The amount must be a literal, while the compared constant may also be a parameter.
  if (!position || !amount || !arith->right->is<sql::ex::Literal>()) {
    position = integer_record_position(*arith->right, table);
    amount = integer_constant(*arith->left);
    amount_first = true;
    if (!position || !amount || !arith->left->is<sql::ex::Literal>()) return std::nullopt;
  }
  std::optional<NumberCellTest> t = make(*position, op, sql::Value::integer(*constant));
  if (!t) return std::nullopt;
  t->real_cells = false;
  t->amount = *amount;
  switch (arith->op) {
    case BinOp::Add: t->arith = Arith::Add; break;
    // Only subtraction depends on the order: `a - 5` gives Sub, `5 - a` gives SubFrom with amount
    // 5.
    case BinOp::Sub: t->arith = amount_first ? Arith::SubFrom : Arith::Sub; break;
    default: t->arith = Arith::Mul; break;
  }
  return t;
}

}  // namespace viduvurar::exec
