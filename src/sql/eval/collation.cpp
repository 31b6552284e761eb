/*
 * Decides which collation governs a comparison and then compares under it. comparison_collation
 * looks first for an explicit COLLATE inside either operand and then for the collation of a
 * column, taking the left side before the right at both stages. Its result is meant for
 * compare_with_collation and collated_equals, which apply it to two TEXT values and otherwise use
 * the ordinary operator rules.
 */
#include "sql/eval/collation.hpp"

#include "sql/tree/expr_children.hpp"
#include "sql/types/compare.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::eval {

namespace ex = sql::ex;
using sql::Collation;
using sql::Expr;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

// Tells whether an operand, seen through any casts, holds its collation in the node itself, so
// that the scope need not be asked about it.
bool carries_position_collation(const Expr& e) noexcept {
  const Expr* x = &e;
  while (const auto* c = x->as<ex::Cast>()) x = c->expr.get();
  if (x->is<ex::BoundColumn>()) return true;  // always carries one
  if (const auto* r = x->as<ex::InputRef>()) return r->collation.has_value();
  return false;
}

// The outermost COLLATE wins, because the search stops at the first one on the way down. Columns
// contribute nothing here; resolve_expr_collation covers them.
OptCollation expr_collation(const Expr& e) noexcept {
  if (const auto* c = e.as<ex::Collate>()) return c->collation;
  // The first operand (or window argument) that carries one.
  OptCollation out;
  sql::for_each_expr_child(e, sql::kChildOperand | sql::kChildWindowArg, [&](const Expr& x) {
    if (!out) out = expr_collation(x);
  });
  return out;
}

OptCollation resolve_expr_collation(const Expr& e, const ColumnScope& scope) noexcept {
  if (const auto* b = e.as<ex::BoundColumn>()) return b->collation;
  if (const auto* r = e.as<ex::InputRef>()) return r->collation;
  if (const auto* c = e.as<ex::Column>()) {
    auto pos = resolve_column(scope, c->name);
    // An unknown or ambiguous name simply yields no collation; its error is not reported from
    // here.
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
    // Interval-length ordering makes sense only while the value is still an INTERVAL, so a cast to
    // another type drops it. Other collations survive the cast.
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
  // Shortcut that avoids resolving names: with no explicit collation, no non-binary column in
  // scope and no operand carrying its own, nothing could be found. The operand tests are needed
  // because bound nodes do not depend on the scope.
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

// Equality as a plain yes or no: a NULL on either side gives false, not NULL.
Result<bool, SqlError> collated_equals(const Value& left, const Value& right, OptCollation collation) {
  if (collation && left.is(ValueTag::Text) && right.is(ValueTag::Text))
    return sql::compare_collated_text(*collation, left.bytes_unchecked(), right.bytes_unchecked()) == 0;
  // Outside the temporal and ARRAY rules (and NULL), Eq is structural equality.
  auto plain = [](ValueTag t) {
    return t != ValueTag::Null && t != ValueTag::Array && (t < ValueTag::Time || t > ValueTag::Interval);
  };
  // A shortcut past the full dispatch, valid because eval_binary_op would reach the same
  // values_equal call for these types. Temporal values must not take it, since 1 month equals 30
  // days only by interval length.
  if (plain(left.tag()) && plain(right.tag())) return sql::values_equal(left, right);
  const Value r = VIDU_TRY(eval_binary_op(left, sql::BinOp::Eq, right, nullptr));
  return r.is(ValueTag::Boolean) && r.as_bool();
}

}  // namespace viduvurar::eval
