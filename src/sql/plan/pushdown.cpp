#include "sql/plan/pushdown.hpp"

#include <string>

#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"

namespace viduvurar::plan {

namespace {

using namespace sql::ex;

bool all_safe(const std::vector<sql::Expr>& list) {
  for (const sql::Expr& e : list)
    if (!is_pushdown_safe(e)) return false;
  return true;
}

bool binary_safe(const BinaryOp& b) {
  if (path_test_reads_session_zone(b)) return false;
  return is_pushdown_safe(*b.left) && is_pushdown_safe(*b.right);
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

bool is_pushdown_safe(const sql::Expr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal> || std::is_same_v<T, BoundColumn> ||
                      std::is_same_v<T, Parameter> || std::is_same_v<T, TypedNullRecord>) {
          return true;
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                             std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast> ||
                             std::is_same_v<T, Collate> || std::is_same_v<T, InSet>) {
          return is_pushdown_safe(*n.expr);
        } else if constexpr (std::is_same_v<T, Between>) {
          return is_pushdown_safe(*n.expr) && is_pushdown_safe(*n.low) && is_pushdown_safe(*n.high);
        } else if constexpr (std::is_same_v<T, IsDistinctFrom>) {
          return is_pushdown_safe(*n.left) && is_pushdown_safe(*n.right);
        } else if constexpr (std::is_same_v<T, Like>) {
          return is_pushdown_safe(*n.expr) && is_pushdown_safe(*n.pattern) &&
                 (!n.escape || is_pushdown_safe(**n.escape));
        } else if constexpr (std::is_same_v<T, InList>) {
          return is_pushdown_safe(*n.expr) && all_safe(n.list);
        } else if constexpr (std::is_same_v<T, Case>) {
          return (!n.operand || is_pushdown_safe(**n.operand)) && all_safe(n.conditions) &&
                 (!n.else_result || is_pushdown_safe(**n.else_result));
        } else if constexpr (std::is_same_v<T, Coalesce>) {
          return all_safe(n.args);
        } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
          return all_safe(n.elements);
        } else if constexpr (std::is_same_v<T, Quantified>) {
          if (n.right.is_subquery()) return false;
          if (n.op != sql::BinOp::Eq && n.op != sql::BinOp::NotEq && n.op != sql::BinOp::Lt &&
              n.op != sql::BinOp::Gt && n.op != sql::BinOp::LtEq && n.op != sql::BinOp::GtEq)
            return false;
          return is_pushdown_safe(*n.left) && is_pushdown_safe(*std::get<1>(n.right.node));
        } else if constexpr (std::is_same_v<T, Function>) {
          std::string upper = n.name;
          for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          return function_is_pushdown_safe(upper, n.args) && all_safe(n.args);
        } else if constexpr (std::is_same_v<T, BinaryOp>) {
          return binary_safe(n);
        } else {
          return false;  // column references, subqueries, COUNT(*), window functions
        }
      },
      e.node);
}

}  // namespace viduvurar::plan
