// IN, EXISTS and op ANY/ALL over a subquery answered while the subquery's
// rows are walked (PreparedRowWalk), the walk stopped at the row that
// decides the answer, under SQL's three-valued rules:
//
//   EXISTS          TRUE at the first row (FALSE for NOT EXISTS)
//   x IN            TRUE at the first row equal to x (as eval_in_set
//                   compares); at the end NULL when x or a row was NULL,
//                   else FALSE; FALSE for no row whatever x is. NOT IN is
//                   the negation.
//   x op ANY        TRUE at the first row where x op row is TRUE
//   x op ALL        FALSE at the first row where x op row is FALSE
//                   (a NULL x, or a NULL comparison, as for IN; no row
//                   gives FALSE for ANY, TRUE for ALL; a comparison that
//                   is not BOOLEAN fails, as eval_quantified does)
//
// A NULL x decides nothing before the end (every comparison is NULL): the
// walk goes on to the end, as PostgreSQL's subplan does, so a later row's
// error is raised as it raises it.
//
// The tested value x is computed before the walk; a failure there gives no
// answer, and the caller takes its general path, which reports it as before.
// Rows after the deciding one are never read, nor their errors raised.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/select/prepared_row_walk.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// The subquery of an expression this file answers: IN (subquery), EXISTS,
// or a comparison ANY/ALL over a subquery, whose tested operand holds no
// subquery; null for any other expression.
const sql::SelectStmt* early_answer_block(const sql::Expr& e);

// The answer of `e` (early_answer_block gives its block, whose leaves hold
// this run's values and which `walk` was prepared for, with rows_only for
// EXISTS) over the row of `ctx`; `collation` is the collation of the
// block's result column. None when x fails.
Result<std::optional<sql::Value>, sql::SqlError> early_answer(const sql::Expr& e, PreparedRowWalk& walk,
                                                             sql::Collation collation, const eval::EvalContext& ctx,
                                                             SubqueryTxn txn);

}  // namespace viduvurar::exec
