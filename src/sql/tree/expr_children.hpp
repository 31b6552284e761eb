// The one table of an expression node's children. Every walk over
// expressions (finding, rewriting, collecting) descends through
// for_each_expr_child, so no walk misses a kind of node another one knows.
//
// Each child has a role; a walker passes the mask of roles it descends into
// (walks differ on purpose: an aggregate is looked for in operands, not in a
// window's PARTITION BY):
//
//   kChildOperand     the operands of operators and calls: both sides of a
//                     binary operator and IS [NOT] DISTINCT FROM; the one
//                     operand of a unary operator, IS [NOT] NULL, CAST and
//                     COLLATE; a function's arguments; the tested value of
//                     IN (list, subquery or set), the list items; BETWEEN's
//                     value, low and high; LIKE's value, pattern and escape;
//                     CASE's operand, conditions, results and ELSE;
//                     COALESCE's arguments; an array's elements; a
//                     quantified comparison's left side and its array
//   kChildFilter      an aggregate call's FILTER (WHERE ...)
//   kChildWindowArg   a window function's arguments
//   kChildWindowSpec  a window function's PARTITION BY, ORDER BY and frame
//                     offsets
//
// Children come in the order they are written. Nested queries (EXISTS,
// scalar subqueries, IN (subquery), a quantified subquery) are no children:
// for_each_nested_query hands them over for the walks that enter them.
// All work on a const or a mutable expression (the callback gets the same
// constness); try_each_expr_child stops at the first failing child.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "sql/tree/expr.hpp"

namespace viduvurar::sql {

using ExprChildMask = std::uint8_t;
inline constexpr ExprChildMask kChildOperand = 1;
inline constexpr ExprChildMask kChildFilter = 2;
inline constexpr ExprChildMask kChildWindowArg = 4;
inline constexpr ExprChildMask kChildWindowSpec = 8;
inline constexpr ExprChildMask kEveryExprChild = kChildOperand | kChildFilter | kChildWindowArg | kChildWindowSpec;

template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_expr_child(E& e, ExprChildMask mask, F&& f) {
  const bool operands = (mask & kChildOperand) != 0;
  auto each = [&](auto& list) {
    for (auto& x : list) f(x);
  };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ex::BinaryOp> || std::is_same_v<T, ex::IsDistinctFrom>) {
          if (!operands) return;
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<T, ex::UnaryOp> || std::is_same_v<T, ex::IsNull> ||
                             std::is_same_v<T, ex::IsNotNull> || std::is_same_v<T, ex::Cast> ||
                             std::is_same_v<T, ex::Collate> || std::is_same_v<T, ex::InSubquery> ||
                             std::is_same_v<T, ex::InSet>) {
          if (operands) f(*n.expr);
        } else if constexpr (std::is_same_v<T, ex::Function>) {
          if (operands) each(n.args);
          if ((mask & kChildFilter) && n.filter) f(**n.filter);
        } else if constexpr (std::is_same_v<T, ex::InList>) {
          if (!operands) return;
          f(*n.expr);
          each(n.list);
        } else if constexpr (std::is_same_v<T, ex::Between>) {
          if (!operands) return;
          f(*n.expr);
          f(*n.low);
          f(*n.high);
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          if (!operands) return;
          f(*n.expr);
          f(*n.pattern);
          if (n.escape) f(**n.escape);
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          if (!operands) return;
          if (n.operand) f(**n.operand);
          each(n.conditions);
          if (n.else_result) f(**n.else_result);
        } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
          if (operands) each(n.args);
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          if (operands) each(n.elements);
        } else if constexpr (std::is_same_v<T, ex::WindowFunction>) {
          if (mask & kChildWindowArg) each(n.args);
          if (!(mask & kChildWindowSpec)) return;
          auto& spec = *n.spec;
          each(spec.partition_by);
          for (auto& o : spec.order_by) f(*o.expr);
          if (spec.frame) {
            if (spec.frame->start.offset) f(**spec.frame->start.offset);
            if (spec.frame->end.offset) f(**spec.frame->end.offset);
          }
        } else if constexpr (std::is_same_v<T, ex::Quantified>) {
          if (!operands) return;
          f(*n.left);
          if (auto* array = std::get_if<Box<Expr>>(&n.right.node)) f(**array);
        }
      },
      e.node);
}

// for_each_expr_child for a callback that returns a Result: children are
// visited in order until one fails; that failure is returned.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
auto try_each_expr_child(E& e, ExprChildMask mask, F&& f) -> decltype(f(e)) {
  using R = decltype(f(e));
  std::optional<R> failed;
  for_each_expr_child(e, mask, [&](E& x) {
    if (failed) return;
    R r = f(x);
    if (!r.ok()) failed.emplace(std::move(r));
  });
  if (failed) return std::move(*failed);
  return R{};
}

// The nested query of an EXISTS, a scalar subquery, an IN (subquery) or a
// quantified subquery, handed to `f`; nothing for any other node.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_nested_query(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ex::InSubquery> || std::is_same_v<T, ex::Exists> ||
                      std::is_same_v<T, ex::ScalarSubquery>) {
          f(*n.subquery);
        } else if constexpr (std::is_same_v<T, ex::Quantified>) {
          if (auto* sub = std::get_if<Box<SelectStmt>>(&n.right.node)) f(**sub);
        }
      },
      e.node);
}

}  // namespace viduvurar::sql
