// Which collation a comparison runs under, chosen from its operand
// expressions (never from the values), and the collated comparisons.
//
// Only NOCASE and RTRIM are ever chosen; BINARY and IntervalLength mean none.
// The choice: an explicit COLLATE in the left operand, else in the right,
// else the declared collation of the column behind the left operand, else the
// right's. An explicit COLLATE BINARY stops the search. Resolution errors are
// swallowed here (evaluation reports them). Collations apply to TEXT pairs
// only; everything else goes to the binary-operator rules.
#pragma once

#include <optional>

#include "sql/eval/binary_ops.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::eval {

using OptCollation = std::optional<sql::Collation>;

// The collation of the first Collate node, depth first, operands in source order.
OptCollation expr_collation(const sql::Expr& e) noexcept;
// Whether a comparison may take its collation from the expression's value
// itself: a bound value or a row position with a collation, bare or under
// casts (resolve_expr_collation sees through them).
bool carries_position_collation(const sql::Expr& e) noexcept;
// The declared collation behind a column-like expression.
OptCollation resolve_expr_collation(const sql::Expr& e, const ColumnScope& scope) noexcept;
OptCollation expr_collation_any(const sql::Expr& e, const ColumnScope& scope) noexcept;
// NoCase, Rtrim or none.
OptCollation comparison_collation(const sql::Expr& left, const sql::Expr& right,
                                  const ColumnScope& scope) noexcept;
// Whether a collation can matter for the pair: only TEXT pairs are collated,
// so callers may skip choosing one otherwise (the choice has no effects).
inline bool both_text(const sql::Value& a, const sql::Value& b) noexcept {
  return a.is(sql::ValueTag::Text) && b.is(sql::ValueTag::Text);
}
// NoCase or Rtrim kept, anything else none.
inline OptCollation effective_collation(OptCollation c) noexcept {
  if (c && (*c == sql::Collation::NoCase || *c == sql::Collation::Rtrim)) return c;
  return std::nullopt;
}

ValueResult compare_with_collation(const sql::Value& left, sql::BinOp op, const sql::Value& right,
                                   OptCollation collation, const CancelToken* cancel);
// The equality of IN lists, IN sets, IS DISTINCT FROM and simple CASE: a NULL
// result counts as not equal.
Result<bool, sql::SqlError> collated_equals(const sql::Value& left, const sql::Value& right,
                                            OptCollation collation);

}  // namespace viduvurar::eval
