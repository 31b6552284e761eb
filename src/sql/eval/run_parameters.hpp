// Evaluation under the parameters of one run, handed in by the executor
// that runs it rather than read from the statement context: the forms of
// row_context, eval_in_row and eval_with_fresh_context that take them.
//
// kNoParameters is what an evaluation that provably has no parameters
// passes (a stored DEFAULT, CHECK, generated column, index expression or
// trigger WHEN, which belong to the table, not to a run): a $n it meets is
// a parameter count mismatch, whatever the statement that wrote the row was
// given.
//
// Invariants: `params` is borrowed from the run and outlives the
// evaluation. A span the caller never set (no data) is read as "not given":
// the evaluator then reads the statement context's parameters; any other
// span, empty ones included, is the evaluation's parameters. Everything else
// is as in the forms without `params` (row_context.hpp, evaluator.hpp).
#pragma once

#include <span>

#include "sql/eval/evaluator.hpp"
#include "sql/eval/row_context.hpp"

namespace viduvurar::eval {

namespace detail {
inline const sql::Value kNoParametersAnchor;
}  // namespace detail

// The parameters of an evaluation that has none (see above): empty, and set.
inline const std::span<const sql::Value> kNoParameters{&detail::kNoParametersAnchor, 0};

// row_context, with the run's parameters.
inline RowContext row_context(const ColumnScope& scope, std::span<const sql::Value> row,
                              std::span<const sql::Value> params, const CancelToken* cancel) noexcept {
  RowContext rc = row_context(scope, row, cancel);
  rc.params = params;
  return rc;
}

// statement_row_context, with the run's parameters.
inline RowContext statement_row_context(const RowContext* statement, const ColumnScope& scope,
                                        std::span<const sql::Value> params, const CancelToken* cancel) noexcept {
  RowContext rc = statement_row_context(statement, scope, cancel);
  rc.params = params;
  return rc;
}

// eval_in_row, with the run's parameters.
inline ValueResult eval_in_row(const sql::Expr& e, const ColumnScope& scope, std::span<const sql::Value> row,
                               std::span<const sql::Value> params, const CancelToken* cancel) {
  const RowContext rc = row_context(scope, row, params, cancel);
  return eval_expr(e, EvalContext{rc, nullptr});
}

// eval_with_fresh_context, with the run's parameters.
inline ValueResult eval_with_fresh_context(const sql::Expr& e, std::span<const sql::Value> params,
                                           const CancelToken* cancel) {
  return eval_in_row(e, empty_column_scope(), {}, params, cancel);
}

}  // namespace viduvurar::eval
