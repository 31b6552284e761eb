#include "sql/plan/expr_facts.hpp"

#include "sql/eval/evaluator.hpp"

namespace viduvurar::plan {

namespace {

using namespace sql::ex;

template <class F>
bool any_of(const std::vector<sql::Expr>& list, F&& f) {
  for (const sql::Expr& e : list)
    if (f(e)) return true;
  return false;
}

}  // namespace

bool expr_contains_window_function(const sql::Expr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, WindowFunction>) {
          return true;
        } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
          return expr_contains_window_function(*n.left) || expr_contains_window_function(*n.right);
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                             std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast>) {
          return expr_contains_window_function(*n.expr);
        } else if constexpr (std::is_same_v<T, Function> || std::is_same_v<T, Coalesce>) {
          return any_of(n.args, expr_contains_window_function);
        } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
          return any_of(n.elements, expr_contains_window_function);
        } else if constexpr (std::is_same_v<T, Case>) {
          return (n.operand && expr_contains_window_function(**n.operand)) ||
                 any_of(n.conditions, expr_contains_window_function) ||
                 (n.else_result && expr_contains_window_function(**n.else_result));
        } else if constexpr (std::is_same_v<T, Quantified>) {
          return expr_contains_window_function(*n.left) ||
                 (!n.right.is_subquery() && expr_contains_window_function(*std::get<1>(n.right.node)));
        } else {
          return false;
        }
      },
      e.node);
}

Result<std::int64_t, sql::SqlError> eval_integer_constant(const sql::Expr& e) {
  const sql::Value v = VIDU_TRY(eval::eval_with_fresh_context(e, nullptr));
  if (v.tag() == sql::ValueTag::Integer) return v.as_int();
  return Err{sql::SqlError::type_mismatch("INTEGER", sql::fmt_data_type(sql::type_of(v)))};
}

std::size_t count_subqueries(const sql::Expr& e) {
  return std::visit(
      [](const auto& n) -> std::size_t {
        using T = std::decay_t<decltype(n)>;
        auto sum = [](const std::vector<sql::Expr>& list) {
          std::size_t s = 0;
          for (const sql::Expr& x : list) s += count_subqueries(x);
          return s;
        };
        if constexpr (std::is_same_v<T, InSubquery>) {
          return 1 + count_subqueries(*n.expr);
        } else if constexpr (std::is_same_v<T, Exists> || std::is_same_v<T, ScalarSubquery>) {
          return 1;
        } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
          return count_subqueries(*n.left) + count_subqueries(*n.right);
        } else if constexpr (std::is_same_v<T, Like>) {
          return count_subqueries(*n.expr) + count_subqueries(*n.pattern);
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                             std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast>) {
          return count_subqueries(*n.expr);
        } else if constexpr (std::is_same_v<T, Function>) {
          return sum(n.args) + (n.filter ? count_subqueries(**n.filter) : 0);
        } else if constexpr (std::is_same_v<T, InList>) {
          return count_subqueries(*n.expr) + sum(n.list);
        } else if constexpr (std::is_same_v<T, Between>) {
          return count_subqueries(*n.expr) + count_subqueries(*n.low) + count_subqueries(*n.high);
        } else if constexpr (std::is_same_v<T, Case>) {
          return (n.operand ? count_subqueries(**n.operand) : 0) + sum(n.conditions) +
                 (n.else_result ? count_subqueries(**n.else_result) : 0);
        } else if constexpr (std::is_same_v<T, Coalesce>) {
          return sum(n.args);
        } else {
          return 0;
        }
      },
      e.node);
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
