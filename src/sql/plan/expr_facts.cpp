/*
 * Answers small questions by recursing over an expression tree or by evaluating it once without a
 * row. The window test and the subquery count call themselves on the children that
 * for_each_expr_child hands over. The EXPLAIN lines come from that count, summed over a SELECT's
 * clauses.
 */
#include "sql/plan/expr_facts.hpp"

#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::plan {

using namespace sql::ex;

bool expr_contains_window_function(const sql::Expr& e) {
  if (e.is<WindowFunction>()) return true;
  // Operands only: a nested query's window calls are its own.
  bool found = false;
  sql::for_each_expr_child(e, sql::kChildOperand, [&](const sql::Expr& x) {
    // Checking found first spares later siblings the recursion and keeps a later false from
    // overwriting a true.
    if (!found) found = expr_contains_window_function(x);
  });
  return found;
}

Result<std::int64_t, sql::SqlError> eval_integer_constant(const sql::Expr& e, std::span<const sql::Value> params) {
  const sql::Value v = VIDU_TRY(eval::eval_with_fresh_context(e, params, nullptr));
  // No conversion is tried, so 2.0 and NULL are refused as well as text.
  if (v.tag() == sql::ValueTag::Integer) return v.as_int();
  return Err{sql::SqlError::type_mismatch("INTEGER", sql::fmt_data_type(sql::type_of(v)))};
}

std::size_t count_subqueries(const sql::Expr& e) {
  // Each nested query of the expression, not those nested in them.
  std::size_t n = 0;
  sql::for_each_nested_query(e, [&](const sql::SelectStmt&) { ++n; });
  // For `a IN (SELECT ...) AND EXISTS (SELECT ...)` the AND adds 0 and its operands 1 each, giving
  // 2.
  sql::for_each_expr_child(e, sql::kChildOperand | sql::kChildFilter, [&](const sql::Expr& x) { n += count_subqueries(x); });
  return n;
}

void explain_subquery_lines(const sql::SelectStmt& select, std::vector<std::string>& lines) {
  std::size_t n = 0;
  if (select.where_clause) n += count_subqueries(**select.where_clause);
  if (select.having) n += count_subqueries(**select.having);
  for (const sql::SelectItem& item : select.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && item.expr) n += count_subqueries(**item.expr);
  for (std::size_t i = 0; i < n; ++i) lines.emplace_back("SUBQUERY");
}

}  // namespace viduvurar::plan
