#include "sql/plan/pushdown.hpp"

#include <string>

#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"

namespace viduvurar::plan {

namespace {

using namespace sql::ex;

bool safe(const sql::Expr& e, const ColumnLeafTest* columns);

bool all_safe(const std::vector<sql::Expr>& list, const ColumnLeafTest* columns) {
  for (const sql::Expr& e : list)
    if (!safe(e, columns)) return false;
  return true;
}

bool binary_safe(const BinaryOp& b, const ColumnLeafTest* columns) {
  if (path_test_reads_session_zone(b)) return false;
  return safe(*b.left, columns) && safe(*b.right, columns);
}

}  // namespace

bool path_test_reads_session_zone(const BinaryOp& b) {
  switch (b.op) {
    case sql::BinOp::JsonPathExistsTz:
    case sql::BinOp::JsonPathMatchTz: return true;
    case sql::BinOp::JsonPathExists: return sql::is_tz_dependent_path_literal(&*b.right);
    case sql::BinOp::JsonPathMatch: {
      const auto lt = sql::expr_result_type(*b.left);
      const auto rt = sql::expr_result_type(*b.right);
      const bool json_left = !lt || lt->tag == sql::ValueTag::Json || lt->tag == sql::ValueTag::Jsonb;
      const bool text_right = !rt || rt->tag == sql::ValueTag::Text;
      return json_left && text_right && sql::is_tz_dependent_path_literal(&*b.right);
    }
    default: return false;
  }
}

bool function_is_pushdown_safe(std::string_view upper_name, const std::vector<sql::Expr>& args) {
  if (sql::is_volatile_call(upper_name, args)) return false;
  if (sql::is_tz_dependent_json_call(upper_name, args)) return false;
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME")
    return !args.empty() && args[0].is<Literal>();
  return true;
}

namespace {

bool safe(const sql::Expr& e, const ColumnLeafTest* columns) {
  return std::visit(
      [columns, &e](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal> || std::is_same_v<T, BoundColumn> ||
                      std::is_same_v<T, Parameter> || std::is_same_v<T, TypedNullRecord>) {
          return true;
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                             std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast> ||
                             std::is_same_v<T, Collate> || std::is_same_v<T, InSet>) {
          return safe(*n.expr, columns);
        } else if constexpr (std::is_same_v<T, Between>) {
          return safe(*n.expr, columns) && safe(*n.low, columns) && safe(*n.high, columns);
        } else if constexpr (std::is_same_v<T, IsDistinctFrom>) {
          return safe(*n.left, columns) && safe(*n.right, columns);
        } else if constexpr (std::is_same_v<T, Like>) {
          return safe(*n.expr, columns) && safe(*n.pattern, columns) &&
                 (!n.escape || safe(**n.escape, columns));
        } else if constexpr (std::is_same_v<T, InList>) {
          return safe(*n.expr, columns) && all_safe(n.list, columns);
        } else if constexpr (std::is_same_v<T, Case>) {
          return (!n.operand || safe(**n.operand, columns)) && all_safe(n.conditions, columns) &&
                 (!n.else_result || safe(**n.else_result, columns));
        } else if constexpr (std::is_same_v<T, Coalesce>) {
          return all_safe(n.args, columns);
        } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
          return all_safe(n.elements, columns);
        } else if constexpr (std::is_same_v<T, Quantified>) {
          if (n.right.is_subquery()) return false;
          if (n.op != sql::BinOp::Eq && n.op != sql::BinOp::NotEq && n.op != sql::BinOp::Lt &&
              n.op != sql::BinOp::Gt && n.op != sql::BinOp::LtEq && n.op != sql::BinOp::GtEq)
            return false;
          return safe(*n.left, columns) && safe(*std::get<1>(n.right.node), columns);
        } else if constexpr (std::is_same_v<T, Function>) {
          std::string upper = n.name;
          for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          return function_is_pushdown_safe(upper, n.args) && all_safe(n.args, columns);
        } else if constexpr (std::is_same_v<T, BinaryOp>) {
          return binary_safe(n, columns);
        } else if constexpr (std::is_same_v<T, Column> || std::is_same_v<T, QualifiedColumn>) {
          return columns && (*columns)(e);
        } else {
          return false;  // subqueries, COUNT(*), window functions
        }
      },
      e.node);
}

}  // namespace

bool is_pushdown_safe(const sql::Expr& e) { return safe(e, nullptr); }

bool is_pushdown_safe_over(const sql::Expr& e, const ColumnLeafTest& columns) { return safe(e, &columns); }

}  // namespace viduvurar::plan
