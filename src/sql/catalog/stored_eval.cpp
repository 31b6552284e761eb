/*
 * Wraps the caller's scope and row in a one-off evaluation context, runs the evaluator on it, and
 * separately reduces a value to the yes or no that a condition needs.
 */
#include "sql/catalog/stored_eval.hpp"

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/evaluator.hpp"

namespace viduvurar::catalog {

Result<sql::Value, sql::SqlError> eval_stored_expr(const sql::Expr& expr, const eval::ColumnScope& scope,
                                                   std::span<const sql::Value> row, const CancelTokenRef& cancel,
                                                   const std::vector<sql::Value>* old_row,
                                                   const std::vector<sql::Value>* new_row) {
  eval::RowContext rc = eval::row_context(scope, row, eval::kNoParameters, cancel.get());
  if (old_row != nullptr || new_row != nullptr) {
    // The context only points at the scope and at the caller's vectors, so they must stay alive
    // until the evaluation below returns.
    rc.trigger_scope = &scope;
    if (old_row != nullptr) rc.old_row = std::span<const sql::Value>(*old_row);
    if (new_row != nullptr) rc.new_row = std::span<const sql::Value>(*new_row);
  }
  return eval::eval_expr(expr, eval::EvalContext{rc});
}

bool condition_holds(const sql::Value& v) noexcept {
  switch (v.tag()) {
    case sql::ValueTag::Null: return false;
    case sql::ValueTag::Boolean: return v.as_bool();
    case sql::ValueTag::Integer: return v.as_int() != 0;
    // Zero is tested only for INTEGER, so REAL 0.0 and an empty text hold.
    default: return true;
  }
}

}  // namespace viduvurar::catalog
