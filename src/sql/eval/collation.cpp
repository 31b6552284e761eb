#include "sql/eval/collation.hpp"

#include "sql/types/compare.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::eval {

namespace ex = sql::ex;
using sql::Collation;
using sql::Expr;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

OptCollation first_of(std::span<const Expr> items) noexcept {
  for (const Expr& e : items)
    if (auto c = expr_collation(e)) return c;
  return std::nullopt;
}

template <class... E>
OptCollation first_of_boxes(const E&... boxes) noexcept {
  OptCollation c;
  ((c = c ? c : expr_collation(*boxes)), ...);
  return c;
}

}  // namespace

bool carries_position_collation(const Expr& e) noexcept {
  const Expr* x = &e;
  while (const auto* c = x->as<ex::Cast>()) x = c->expr.get();
  if (x->is<ex::BoundColumn>()) return true;  // always carries one
  if (const auto* r = x->as<ex::InputRef>()) return r->collation.has_value();
  return false;
}

OptCollation expr_collation(const Expr& e) noexcept {
  return std::visit(
      [](const auto& n) -> OptCollation {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ex::Collate>) {
          return n.collation;
        } else if constexpr (std::is_same_v<T, ex::BinaryOp> || std::is_same_v<T, ex::IsDistinctFrom>) {
          return first_of_boxes(n.left, n.right);
        } else if constexpr (std::is_same_v<T, ex::UnaryOp> || std::is_same_v<T, ex::IsNull> ||
                             std::is_same_v<T, ex::IsNotNull> || std::is_same_v<T, ex::Cast> ||
                             std::is_same_v<T, ex::InSubquery> || std::is_same_v<T, ex::InSet>) {
          return expr_collation(*n.expr);
        } else if constexpr (std::is_same_v<T, ex::Function> || std::is_same_v<T, ex::WindowFunction>) {
          return first_of(n.args);
        } else if constexpr (std::is_same_v<T, ex::InList>) {
          if (auto c = expr_collation(*n.expr)) return c;
          return first_of(n.list);
        } else if constexpr (std::is_same_v<T, ex::Between>) {
          return first_of_boxes(n.expr, n.low, n.high);
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          if (auto c = first_of_boxes(n.expr, n.pattern)) return c;
          return n.escape ? expr_collation(**n.escape) : std::nullopt;
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          if (n.operand)
            if (auto c = expr_collation(**n.operand)) return c;
          if (auto c = first_of(n.conditions)) return c;
          return n.else_result ? expr_collation(**n.else_result) : std::nullopt;
        } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
          return first_of(n.args);
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          return first_of(n.elements);
        } else if constexpr (std::is_same_v<T, ex::Quantified>) {
          if (auto c = expr_collation(*n.left)) return c;
          if (const auto* arr = std::get_if<1>(&n.right.node)) return expr_collation(**arr);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      e.node);
}

OptCollation resolve_expr_collation(const Expr& e, const ColumnScope& scope) noexcept {
  if (const auto* b = e.as<ex::BoundColumn>()) return b->collation;
  if (const auto* r = e.as<ex::InputRef>()) return r->collation;
  if (const auto* c = e.as<ex::Column>()) {
    auto pos = resolve_column(scope, c->name);
    if (!pos.ok()) return std::nullopt;
    return scope.collation_at(*pos);
  }
  if (const auto* q = e.as<ex::QualifiedColumn>()) {
    auto pos = resolve_qualified_column(scope, q->table, q->column);
    if (!pos.ok()) return std::nullopt;
    return scope.collation_at(*pos);
  }
  if (const auto* cast = e.as<ex::Cast>()) {
    OptCollation c = resolve_expr_collation(*cast->expr, scope);
    if (c == Collation::IntervalLength && cast->data_type.tag != ValueTag::Interval) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

OptCollation expr_collation_any(const Expr& e, const ColumnScope& scope) noexcept {
  if (auto c = expr_collation(e)) return c;
  return resolve_expr_collation(e, scope);
}

OptCollation comparison_collation(const Expr& left, const Expr& right, const ColumnScope& scope) noexcept {
  const OptCollation a = expr_collation(left);
  const OptCollation b = a ? a : expr_collation(right);
  if (!b && !scope.has_nonbinary_collation() && !carries_position_collation(left) &&
      !carries_position_collation(right))
    return std::nullopt;
  OptCollation c = b;
  if (!c) {
    c = resolve_expr_collation(left, scope);
    if (!c) c = resolve_expr_collation(right, scope);
  }
  return effective_collation(c);
}

ValueResult compare_with_collation(const Value& left, sql::BinOp op, const Value& right,
                                   OptCollation collation, const CancelToken* cancel) {
  if (collation && left.is(ValueTag::Text) && right.is(ValueTag::Text) && is_comparison(op)) {
    const auto r = sql::compare_collated_text(*collation, left.bytes_unchecked(), right.bytes_unchecked());
    return Value::boolean(comparison_holds(op, r));
  }
  return eval_binary_op(left, op, right, cancel);
}

Result<bool, SqlError> collated_equals(const Value& left, const Value& right, OptCollation collation) {
  if (collation && left.is(ValueTag::Text) && right.is(ValueTag::Text))
    return sql::compare_collated_text(*collation, left.bytes_unchecked(), right.bytes_unchecked()) == 0;
  // Outside the temporal and ARRAY rules (and NULL), Eq is structural equality.
  auto plain = [](ValueTag t) {
    return t != ValueTag::Null && t != ValueTag::Array && (t < ValueTag::Time || t > ValueTag::Interval);
  };
  if (plain(left.tag()) && plain(right.tag())) return sql::values_equal(left, right);
  const Value r = VIDU_TRY(eval_binary_op(left, sql::BinOp::Eq, right, nullptr));
  return r.is(ValueTag::Boolean) && r.as_bool();
}

}  // namespace viduvurar::eval
