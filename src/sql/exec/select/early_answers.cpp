/*
 * Reduces a subquery predicate to its truth value through callbacks that return false at the
 * deciding row. A caller first takes the block from early_answer_block and prepares the walk for
 * it; early_answer then treats an expression that is neither IN nor quantified as EXISTS. Each
 * walk leaves flags whose reading order afterwards gives the three-valued result.
 */
#include "sql/exec/select/early_answers.hpp"

#include "sql/eval/binary_ops.hpp"
#include "sql/eval/collation.hpp"
#include "sql/exec/select/correlated_inner_names.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

using sql::Value;
using Answer = Result<std::optional<Value>, sql::SqlError>;

bool holds_subquery(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) { found = found || correlated_detail::subquery_block(x); }, false);
  return found;
}

// For x = 3 over rows 1, NULL, 3 the walk sets saw_null, then found, and IN is TRUE; over 1, NULL
// it ends with saw_null alone and gives NULL.
Answer in_answer(const sql::ex::InSubquery& in, PreparedRowWalk& walk, sql::Collation collation,
                 const eval::EvalContext& ctx, SubqueryTxn txn) {
  auto tested = eval::eval_expr(*in.expr, ctx);
  if (!tested) return std::optional<Value>();
  const Value& x = *tested;
  // The tested operand's own collation comes first; the result column's is used only when the
  // operand yields none.
  eval::OptCollation c = eval::expr_collation_any(*in.expr, *ctx.row.scope);
  if (!c) c = collation;
  c = eval::effective_collation(c);
  bool any_row = false, saw_null = false, found = false;
  VIDU_TRY(walk.run(*in.subquery, txn, [&](const Value& v) -> Result<bool, sql::SqlError> {
    any_row = true;
    if (x.is_null() || v.is_null()) {
      saw_null = true;
      return true;
    }
    found = VIDU_TRY(eval::in_set_member_equals(x, v, c));
    return !found;
  }));
  // Tested before the NULL cases, since a NULL x over no rows must give FALSE for IN, not NULL.
  if (!any_row) return std::optional<Value>(Value::boolean(in.negated));
  if (found) return std::optional<Value>(Value::boolean(!in.negated));
  if (x.is_null() || saw_null) return std::optional<Value>(Value::null());
  return std::optional<Value>(Value::boolean(in.negated));
}

// One flag serves both quantifiers: a row decides when its comparison equals `any`. For 5 > ALL
// over 3, 7, the first comparison is TRUE and goes on, the second is FALSE, so decided is set and
// the answer is FALSE.
Answer quantified_answer(const sql::ex::Quantified& q, PreparedRowWalk& walk, sql::Collation collation,
                         const eval::EvalContext& ctx, SubqueryTxn txn) {
  auto tested = eval::eval_expr(*q.left, ctx);
  if (!tested) return std::optional<Value>();
  const Value& left = *tested;
  const bool any = q.quantifier == sql::Quantifier::Any;
  // The collation eval_quantified takes against the materialised column.
  const sql::Expr column{sql::ex::BoundColumn{Value::null(), collation}};
  const eval::OptCollation c = eval::comparison_collation(*q.left, column, *ctx.row.scope);
  bool any_row = false, saw_null = false, decided = false;
  VIDU_TRY(walk.run(*std::get<0>(q.right.node), txn, [&](const Value& v) -> Result<bool, sql::SqlError> {
    any_row = true;
    if (left.is_null() || v.is_null()) {
      saw_null = true;
      return true;
    }
    const Value r = VIDU_TRY(eval::compare_with_collation(left, q.op, v, c, ctx.row.cancel));
    // A comparison can be NULL though neither operand is; it must be caught before the BOOLEAN
    // check, which would report it as a type error.
    if (r.is_null()) {
      saw_null = true;
      return true;
    }
    if (!r.is(sql::ValueTag::Boolean)) return Err{sql::SqlError::type_mismatch("BOOLEAN", eval::type_name(r))};
    decided = r.as_bool() == any;
    return !decided;
  }));
  if (!any_row) return std::optional<Value>(Value::boolean(!any));
  if (decided) return std::optional<Value>(Value::boolean(any));
  if (left.is_null() || saw_null) return std::optional<Value>(Value::null());
  return std::optional<Value>(Value::boolean(!any));
}

}  // namespace

const sql::SelectStmt* early_answer_block(const sql::Expr& e) {
  if (const auto* in = e.as<sql::ex::InSubquery>()) return holds_subquery(*in->expr) ? nullptr : &*in->subquery;
  if (const auto* ex = e.as<sql::ex::Exists>()) return &*ex->subquery;
  if (const auto* q = e.as<sql::ex::Quantified>()) {
    // is_subquery is tested first because the right side may hold an array expression instead, and
    // std::get<0> needs the subquery alternative.
    if (!q->right.is_subquery() || !eval::is_comparison(q->op) || holds_subquery(*q->left)) return nullptr;
    return &*std::get<0>(q->right.node);
  }
  return nullptr;
}

Result<std::optional<sql::Value>, sql::SqlError> early_answer(const sql::Expr& e, PreparedRowWalk& walk,
                                                             sql::Collation collation, const eval::EvalContext& ctx,
                                                             SubqueryTxn txn) {
  if (const auto* in = e.as<sql::ex::InSubquery>()) return in_answer(*in, walk, collation, ctx, txn);
  if (const auto* q = e.as<sql::ex::Quantified>()) return quantified_answer(*q, walk, collation, ctx, txn);
  // Dereferenced without a test, so `e` must be an expression for which early_answer_block gave a
  // block.
  const auto& ex = *e.as<sql::ex::Exists>();
  bool any_row = false;
  VIDU_TRY(walk.run(*ex.subquery, txn, [&](const Value&) -> Result<bool, sql::SqlError> {
    any_row = true;
    return false;
  }));
  return std::optional<Value>(Value::boolean(any_row != ex.negated));
}

}  // namespace viduvurar::exec
